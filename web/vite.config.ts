import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// TAVOLET_WEB_OUT lets the native build put the output into its own build folder.
export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: process.env.TAVOLET_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        capture: resolve(import.meta.dirname, 'capture.html'),
      },
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60000,
    // Each page test file drives its own Chromium; run side by side they starved each other into time-outs.
    fileParallelism: false,
    hookTimeout: 120000,
    // A poll waits for a state the page reaches after a round trip and a render; on a busy two-core machine
    // that takes seconds, past the runner's one-second default.
    expect: { poll: { timeout: 10000 } },
  },
});
