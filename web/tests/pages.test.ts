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

// Opens a page whose bridge requests are answered by `answer`; records every command name, its arguments and
// every policy breach.
async function openPage(
  label: string,
  answer: (command: string, count: number, args: Record<string, unknown>) => FakeAnswer,
  prepare?: (page: Page) => Promise<void>,
) {
  const page: Page = await context.newPage();
  if (prepare) await prepare(page);
  const commands: string[] = [];
  const requests: { command: string; args: Record<string, unknown> }[] = [];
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
    let args: Record<string, unknown> = {};
    try {
      args = JSON.parse(route.request().postData() ?? '{}') as Record<string, unknown>;
    } catch {
      args = {};
    }
    requests.push({ command, args });
    const reply = answer(command, commands.filter((name) => name === command).length, args);
    await route.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body });
  });
  await page.goto(`${origin}/index.html?label=${encodeURIComponent(label)}`);
  const readViolations = async () => {
    violations.push(...((await page.evaluate(() => (window as unknown as { __violations?: string[] }).__violations ?? [])) as string[]));
    return violations;
  };
  return { page, commands, requests, console, readViolations };
}

// The pet window as the native side makes it at scale 1: a 150 pixel figure inside a 120 pixel margin.
const PET_VIEWPORT = { width: 390, height: 390 };
const LAYOUT = { petX: 120, petY: 120, handleX: 120, handleY: 120, menuX: 0, menuY: 0 };
const json = (value: unknown): FakeAnswer => ({ status: 200, body: JSON.stringify(value) });
const refusal = (code: string): FakeAnswer => ({ status: 400, body: JSON.stringify(code) });

function snapshot(revision: number, extra: Record<string, unknown> = {}) {
  return { revision, mode: 'normal', side: 'left', petWidth: 150, petHeight: 150, below: false, motion: null, layout: LAYOUT, ...extra };
}

function motion(kind: string, phase: string, durationMs = 260) {
  const rect = { fromWidth: 390, fromHeight: 390, canvasWidth: 390, canvasHeight: 390, targetWidth: 390, targetHeight: 390 };
  const offsets = Object.fromEntries(
    ['petStart', 'petCanvas', 'petTarget', 'handleStart', 'handleCanvas', 'handleTarget'].flatMap((name) => [
      [`${name}X`, 120],
      [`${name}Y`, 120],
    ]),
  );
  return { kind, phase, durationMs, ...rect, ...offsets, slideX: -180, slideY: 0 };
}

async function emit(page: Page, name: string, payload: unknown) {
  await page.evaluate(([event, value]) => window.__TAVOLET_IPC__!.event(event as string, value), [name, payload] as const);
}

const pet = (page: Page, attribute: string) => page.getAttribute('.pet', attribute);
const withViewport = async (page: Page) => page.setViewportSize(PET_VIEWPORT);

// A native side for the pet: the settings, a surface that the test moves on, and the acknowledgements.
function petNative(options: { surface?: unknown; skin?: string; clickMode?: string } = {}) {
  const acknowledgements: { revision: unknown; phase: unknown }[] = [];
  let afterAck: (revision: number, phase: string) => unknown = (revision) => snapshot(revision);
  const answer = (command: string, _count: number, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'get_pet_double_click_interval_ms':
        return json(400);
      case 'get_pet_surface':
        return json(options.surface ?? snapshot(1));
      case 'get_pet_skin_setting':
        return json(options.skin ?? 'xiaoya');
      case 'get_pet_click_mode_setting':
        return json(options.clickMode ?? 'quick_single');
      case 'advance_pet_surface_transition':
        acknowledgements.push({ revision: args.revision, phase: args.phase });
        return json(afterAck(args.revision as number, args.phase as string));
      default:
        return json(null);
    }
  };
  return { answer, acknowledgements, onAck: (fn: typeof afterAck) => (afterAck = fn) };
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
    await expect.poll(() => page.locator('canvas.pet-figure').isVisible(), { timeout: 20000 }).toBe(true);
    expect(commands.filter((name) => name === 'get_pet_double_click_interval_ms')).toHaveLength(3);
    expect(console).toContain('tavolet:round-trip:get_pet_double_click_interval_ms:480');
    expect(await readViolations()).toEqual([]);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe('rgba(0, 0, 0, 0)');
    await page.close();
  });

  it('acknowledges each phase of a motion once, then shows the docked handle', async () => {
    const native = petNative();
    native.onAck((revision, phase) =>
      phase === 'prepare'
        ? snapshot(revision, { motion: motion('dock', 'animate', 120), restore: true })
        : snapshot(revision, { mode: 'docked', layout: { ...LAYOUT, handleX: 0, handleY: 167 } }),
    );
    const { page, readViolations } = await openPage('pet', native.answer, withViewport);
    await expect.poll(() => pet(page, 'data-revision'), { timeout: 20000 }).toBe('1');
    await emit(page, 'pet-surface://changed', snapshot(2, { motion: motion('dock', 'prepare') }));
    await expect.poll(() => pet(page, 'data-mode'), { timeout: 20000 }).toBe('docked');
    expect(native.acknowledgements).toEqual([
      { revision: 2, phase: 'prepare' },
      { revision: 2, phase: 'animate' },
    ]);
    const handle = await page.locator('.pet-handle').boundingBox();
    expect(handle).toEqual({ x: 0, y: 167, width: 32, height: 56 });
    // The figure is out of sight while docked.
    expect(await page.locator('.pet-stage').evaluate((node) => getComputedStyle(node).opacity)).toBe('0');
    expect(await readViolations()).toEqual([]);
    await page.close();
  });

  it('keeps the newest snapshot: lower revisions and earlier stages are dropped', async () => {
    const native = petNative({ surface: snapshot(5) });
    native.onAck((revision) => snapshot(revision));
    const { page } = await openPage('pet', native.answer, withViewport);
    await expect.poll(() => pet(page, 'data-revision'), { timeout: 20000 }).toBe('5');
    await emit(page, 'pet-surface://changed', snapshot(4, { mode: 'menu' }));
    await emit(page, 'pet-surface://changed', snapshot(5, { motion: motion('menu-open', 'prepare') }));
    await emit(page, 'pet-surface://changed', { revision: 6, mode: 'sideways' });
    await emit(page, 'pet-surface://changed', snapshot(5, { side: 'right' }));
    await expect.poll(() => page.evaluate(() => document.querySelector('.pet')?.getAttribute('data-mode')), { timeout: 20000 }).toBe('normal');
    expect(await pet(page, 'data-revision')).toBe('5');
    expect(await pet(page, 'data-motion')).toBeNull();
    expect(native.acknowledgements).toEqual([]);
    await page.close();
  });

  it('acknowledges at once when reduced motion is asked for', async () => {
    const native = petNative();
    // A duration far beyond the test's patience: only a page that skips the animation acknowledges in time.
    native.onAck((revision, phase) =>
      phase === 'prepare' ? snapshot(revision, { motion: motion('reveal', 'animate', 3_600_000) }) : snapshot(revision),
    );
    const { page } = await openPage('pet', native.answer, async (p) => {
      await withViewport(p);
      await p.emulateMedia({ reducedMotion: 'reduce' });
    });
    await expect.poll(() => pet(page, 'data-revision'), { timeout: 20000 }).toBe('1');
    await emit(page, 'pet-surface://changed', snapshot(2, { motion: motion('reveal', 'prepare', 3_600_000) }));
    await expect.poll(() => native.acknowledgements.length, { timeout: 20000 }).toBe(2);
    await page.close();
  });

  it('opens the hover menu on a resting pointer and follows the click mode', async () => {
    const native = petNative();
    const { page, requests } = await openPage('pet', native.answer, withViewport);
    await expect.poll(() => pet(page, 'data-revision'), { timeout: 20000 }).toBe('1');
    await page.mouse.move(195, 195);
    await expect
      .poll(() => requests.find((r) => r.command === 'set_pet_hover_menu')?.args, { timeout: 20000 })
      .toEqual({ open: true, animate: true });
    await page.mouse.click(195, 195);
    await expect.poll(() => requests.filter((r) => r.command === 'toggle_launcher').length, { timeout: 20000 }).toBe(1);

    await emit(page, 'pet-click-mode-changed', 'double_click');
    await expect.poll(() => pet(page, 'data-click-mode'), { timeout: 20000 }).toBe('double_click');
    await page.mouse.click(195, 195);
    await page.mouse.click(195, 195, { clickCount: 2 });
    await expect.poll(() => requests.filter((r) => r.command === 'toggle_launcher').length, { timeout: 20000 }).toBe(2);
    await page.close();
  });

  it("opens the recorder from the hover menu's recorder item", async () => {
    const native = petNative({ surface: snapshot(1, { mode: 'menu' }) });
    const { page, requests } = await openPage('pet', native.answer, withViewport);
    const item = page.getByRole('menuitem', { name: '会议录音' });
    await item.waitFor({ timeout: 20000 });
    await item.click();
    await expect.poll(() => requests.filter((r) => r.command === 'open_recorder').length, { timeout: 20000 }).toBe(1);
    await page.close();
  });

  it('starts a window drag once the pressed pointer moves, and wears the held pose meanwhile', async () => {
    const { page, commands } = await openPage('pet', petNative().answer, withViewport);
    await expect.poll(() => pet(page, 'data-revision'), { timeout: 20000 }).toBe('1');
    await page.mouse.move(195, 195);
    await page.mouse.down();
    expect(await page.locator('.pet-stage').getAttribute('class')).toContain('pose-held');
    expect(commands).not.toContain('shell:start_dragging');
    await page.mouse.move(215, 200);
    await expect.poll(() => commands.includes('shell:start_dragging'), { timeout: 20000 }).toBe(true);
    await page.mouse.up();
    // The window manager has the drag now; the first move without the button ends the pose.
    await page.mouse.move(200, 200);
    await expect.poll(() => page.locator('.pet-stage').getAttribute('class'), { timeout: 20000 }).not.toContain('pose-held');
    await page.close();
  });

  it('draws the skin from the setting and changes it on the event', async () => {
    const { page } = await openPage('pet', petNative({ skin: 'porcelain' }).answer, withViewport);
    await expect.poll(() => page.getAttribute('canvas.pet-figure', 'data-skin'), { timeout: 20000 }).toBe('porcelain');
    await emit(page, 'pet-skin-changed', 'xiaoya');
    await expect.poll(() => page.getAttribute('canvas.pet-figure', 'data-skin'), { timeout: 20000 }).toBe('xiaoya');
    await emit(page, 'pet-skin-changed', 'cardboard');
    expect(await page.getAttribute('canvas.pet-figure', 'data-skin')).toBe('xiaoya');
    await page.close();
  });

  it('asks for a fresh page when its surface cannot be read', async () => {
    const { page, requests } = await openPage('pet', (command) =>
      command === 'get_pet_surface' ? refusal('pet_surface_lock_failed') : json(null),
    );
    await expect
      .poll(() => requests.find((r) => r.command === 'recover_pet_renderer')?.args, { timeout: 20000 })
      .toEqual({ reason: 'surface_initialization_failed' });
    expect(requests.filter((r) => r.command === 'get_pet_surface')).toHaveLength(3);
    await page.close();
  });
});

describe('the other windows', () => {
  it.each([
    ['launcher', 'workbench', '工具'],
    ['voice-overlay', 'voice-overlay', '语音输入'],
    ['someone-else', 'unknown', 'Tavolet'],
  ])('%s shows the %s view', async (label, view, text) => {
    const { page, readViolations } = await openPage(label, () => ({ status: 200, body: 'null' }));
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.view), { timeout: 20000 }).toBe(view);
    // The view is named before its page has drawn.
    await expect.poll(() => page.locator('#app').innerText(), { timeout: 20000 }).toContain(text);
    expect(await readViolations()).toEqual([]);
    await page.close();
  });
});
