// The built pages in Debian's Chromium, with a fake native side answering the bridge's requests.
import { createServer, type Server } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { chromium, type BrowserContext, type Page, type Route } from 'playwright-core';

const CHROMIUM = process.env.TAVOLET_CHROMIUM ?? '/usr/bin/chromium';
// As strict as the native side's policy: our own scripts only, no inline script, requests to our origin only.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'";
const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

let work: string;
let server: Server;
let origin: string;
let context: BrowserContext;

beforeAll(async () => {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM}`);
  work = mkdtempSync(join(tmpdir(), 'tavolet-pages-'));
  const out = join(work, 'dist');
  await build({ root: resolve(import.meta.dirname, '..'), logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://x').pathname;
    const file = normalize(join(out, path === '/' ? 'index.html' : path));
    if (!file.startsWith(out) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': POLICY,
    });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
});

afterAll(async () => {
  await context?.close();
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
  if (work) rmSync(work, { recursive: true, force: true });
});

type FakeAnswer = { status: number; body: string };

// Opens a page whose bridge requests are answered by `answer`; records every command name and policy breach.
async function openPage(label: string, answer: (command: string, count: number) => FakeAnswer) {
  const page: Page = await context.newPage();
  const commands: string[] = [];
  const violations: string[] = [];
  const console: string[] = [];
  page.on('console', (message) => console.push(message.text()));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      (window as unknown as { __violations: string[] }).__violations ??= [];
      (window as unknown as { __violations: string[] }).__violations.push(event.violatedDirective);
    });
  });
  await page.route('**/__ipc/**', async (route: Route) => {
    const command = decodeURIComponent(new URL(route.request().url()).pathname.slice('/__ipc/'.length));
    commands.push(command);
    const reply = answer(command, commands.filter((name) => name === command).length);
    await route.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body });
  });
  await page.goto(`${origin}/index.html?label=${encodeURIComponent(label)}`);
  const readViolations = async () => {
    violations.push(...((await page.evaluate(() => (window as unknown as { __violations?: string[] }).__violations ?? [])) as string[]));
    return violations;
  };
  return { page, commands, console, readViolations };
}

describe('the pet page', () => {
  it('shows the figure and gets its first answer through start-up refusals', async () => {
    const { page, commands, console, readViolations } = await openPage('pet', (command, count) => {
      if (command === 'get_pet_double_click_interval_ms') {
        return count < 3 ? { status: 400, body: '"application_starting"' } : { status: 200, body: '480' };
      }
      return { status: 200, body: 'null' };
    });
    await expect.poll(() => page.getAttribute('.pet', 'data-double-click-ms'), { timeout: 20000 }).toBe('480');
    expect(await page.locator('svg.pet-figure').isVisible()).toBe(true);
    expect(commands.filter((name) => name === 'get_pet_double_click_interval_ms')).toHaveLength(3);
    expect(console).toContain('tavolet:round-trip:get_pet_double_click_interval_ms:480');
    expect(await readViolations()).toEqual([]);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe('rgba(0, 0, 0, 0)');
    await page.close();
  });

  it('starts a window drag when the figure is pressed, and shows a refused answer as a problem', async () => {
    const { page, commands } = await openPage('pet', (command) =>
      command === 'get_pet_double_click_interval_ms'
        ? { status: 400, body: '"pet_window_required"' }
        : { status: 200, body: 'null' },
    );
    await expect.poll(() => page.getAttribute('.pet', 'data-problem'), { timeout: 20000 }).toBe('pet_window_required');
    const box = await page.locator('svg.pet-figure').boundingBox();
    expect(box).not.toBeNull();
    await page.mouse.move(box!.x + box!.width / 2, box!.y + box!.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(() => commands.includes('shell:start_dragging'), { timeout: 20000 }).toBe(true);
    await page.close();
  });
});

describe('the other windows', () => {
  it.each([
    ['launcher', 'workbench', 'Tavolet'],
    ['voice-overlay', 'voice-overlay', '语音输入'],
    ['health-reminder', 'health-reminder', '健康提醒'],
    ['someone-else', 'unknown', 'Tavolet'],
  ])('%s shows the %s view', async (label, view, text) => {
    const { page, readViolations } = await openPage(label, () => ({ status: 200, body: 'null' }));
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.view), { timeout: 20000 }).toBe(view);
    expect(await page.locator('#app').innerText()).toContain(text);
    expect(await readViolations()).toEqual([]);
    await page.close();
  });
});
