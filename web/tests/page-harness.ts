// Builds the front end once per test file, serves it under the native side's content security policy and
// opens its pages in Debian's Chromium, with each bridge request answered by the test.
import { createServer, type Server } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { build } from 'vite';
import { chromium, type BrowserContext, type Page, type Route } from 'playwright-core';

const CHROMIUM = process.env.TAVOLET_CHROMIUM ?? '/usr/bin/chromium';
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'";
const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export type FakeAnswer = { status: number; body: string | Buffer; contentType?: string };
// An answer may wait, e.g. to send events to the page before the command's reply, as the native side can.
export type Answerer = (command: string, args: Record<string, unknown>, raw?: RawRequest) => FakeAnswer | Promise<FakeAnswer>;
// A raw-body request (the capture editor's PNG), with the headers that travel beside it.
export interface RawRequest {
  body: Buffer;
  headers: Record<string, string>;
}
export const ok = (value: unknown): FakeAnswer => ({ status: 200, body: JSON.stringify(value ?? null) });
export const refuse = (code: string): FakeAnswer => ({ status: 400, body: JSON.stringify(code) });
// A raw answer (the capture's PNG frames), as the native side sends it.
export const bytes = (data: Uint8Array): FakeAnswer => ({
  status: 200,
  body: Buffer.from(data),
  contentType: 'application/octet-stream',
});
// The capture overlay's two answers of what it shows: the context as JSON, the frame as the raw PNG.
export const overlayFrame = (command: string, context: unknown, png: Uint8Array): FakeAnswer =>
  command === 'get_capture_snapshot' ? bytes(png) : ok(context);

// The text each drop on the page carries, recorded from now on: WebKitGTK delivers no drop for a drag whose
// start put no data on it, which Chromium's drags would not show.
export async function recordDrops(page: import('playwright-core').Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __drops: string[] }).__drops = seen;
    document.addEventListener('drop', (event) => seen.push(event.dataTransfer?.getData('text/plain') ?? ''), true);
  });
  return () => page.evaluate(() => (window as unknown as { __drops: string[] }).__drops);
}

// A store that answers late, as a busy disk would: what a call does happens when it comes; while the store
// is held its answer waits until the test releases it, so the page is seen acting with its answers out
// however slowly the machine runs. `most` is the largest number of its calls that waited at once.
export class HeldStore {
  most = 0;
  private holding = false;
  private waiting: (() => void)[] = [];
  hold(): void {
    this.holding = true;
  }
  // Lets every waiting call answer, and those that come after answer at once.
  release(): void {
    this.holding = false;
    for (const done of this.waiting.splice(0)) done();
  }
  answer(work: () => FakeAnswer): FakeAnswer | Promise<FakeAnswer> {
    const answer = work();
    if (!this.holding) return answer;
    return new Promise((done) => {
      this.waiting.push(() => done(answer));
      this.most = Math.max(this.most, this.waiting.length);
    });
  }
}

// Counts, inside the page, the bridge calls it has made and the answers it has read, by command. The calls
// the route records reach the test a moment after the page made them, and an answer is fulfilled before
// the page reads it; a test that checks that nothing changed after a late answer needs the moment the page
// has read it.
function countBridgeTraffic(prefix: string): void {
  // The frame is waited for on the real timers, taken before a fake clock can replace them.
  const frame = requestAnimationFrame.bind(window);
  const timer = setTimeout.bind(window);
  const counts = {
    asked: {} as Record<string, number>,
    read: {} as Record<string, number>,
    frame: () => new Promise<void>((done) => frame(() => timer(done))),
  };
  (window as unknown as { __bridgeTraffic: typeof counts }).__bridgeTraffic = counts;
  const commandOf = (url: string) => {
    const path = new URL(url, location.href).pathname;
    return path.startsWith(prefix) ? decodeURIComponent(path.slice(prefix.length)) : null;
  };
  const bump = (table: Record<string, number>, command: string) => (table[command] = (table[command] ?? 0) + 1);
  const fetchOriginal = window.fetch;
  window.fetch = function (input: RequestInfo | URL, init?: RequestInit) {
    const command = commandOf(input instanceof Request ? input.url : String(input));
    if (command !== null) bump(counts.asked, command);
    return fetchOriginal.call(this, input, init);
  };
  for (const name of ['text', 'arrayBuffer', 'json'] as const) {
    const readOriginal = Response.prototype[name] as (this: Response) => Promise<unknown>;
    Response.prototype[name] = function (this: Response) {
      const command = commandOf(this.url);
      const body = readOriginal.call(this);
      return command === null ? body : body.then((value) => (bump(counts.read, command), value));
    } as never;
  }
}

type Traffic = { asked: Record<string, number>; read: Record<string, number>; frame: () => Promise<void> };

// The number of `command` calls the page has made so far, counted as it makes them.
export async function callsMade(page: Page, command: string): Promise<number> {
  return page.evaluate((name) => (window as unknown as { __bridgeTraffic: Traffic }).__bridgeTraffic.asked[name] ?? 0, command);
}

// Waits until the page has read the answer to every `command` call it has made (every call of any command
// when none is named), and to at least `atLeast` of them, then for the frame and the effects those answers
// started (on a fake clock, its timers wait for the clock). A held answer keeps it waiting.
export async function answersRead(page: Page, command?: string, atLeast = 0): Promise<void> {
  await page.waitForFunction(
    ([name, least]) => {
      const { asked, read } = (window as unknown as { __bridgeTraffic: Traffic }).__bridgeTraffic;
      const names = name === null ? Object.keys(asked) : [name];
      return names.every((each) => (read[each] ?? 0) >= Math.max(least, asked[each] ?? 0));
    },
    [command ?? null, atLeast] as const,
  );
  await page.evaluate(() => (window as unknown as { __bridgeTraffic: Traffic }).__bridgeTraffic.frame());
}

export class PageHarness {
  private work = '';
  private server?: Server;
  private origin = '';
  private context?: BrowserContext;

  // `pages`: entry pages to build beside the product's (test fixtures), relative to web/.
  async start(pages?: string[]): Promise<void> {
    if (!existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM}`);
    this.work = mkdtempSync(join(tmpdir(), 'tavolet-pages-'));
    const out = join(this.work, 'dist');
    const root = resolve(import.meta.dirname, '..');
    const input = pages ? { rollupOptions: { input: Object.fromEntries(pages.map((page, i) => [`fixture${i}`, resolve(root, page)])) } } : {};
    await build({ root, logLevel: 'silent', build: { outDir: out, emptyOutDir: true, ...input } });
    this.server = createServer((request, response) => {
      const path = new URL(request.url ?? '/', 'http://x').pathname;
      const file = normalize(join(out, path === '/' ? 'index.html' : path));
      if (!file.startsWith(out) || !existsSync(file)) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': POLICY });
      response.end(readFileSync(file));
    });
    await new Promise<void>((done) => this.server!.listen(0, '127.0.0.1', done));
    this.origin = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
    this.context = await chromium.launchPersistentContext(join(this.work, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
  }

  async stop(): Promise<void> {
    await this.context?.close();
    await new Promise<void>((done) => (this.server ? this.server.close(() => done()) : done()));
    if (this.work) rmSync(this.work, { recursive: true, force: true });
  }

  // Opens the page of a window label; every invocation is recorded with its arguments, in order.
  async open(
    label: string,
    answer: Answerer,
    entry = 'index.html',
    initScript?: string,
    // Runs before the page loads (a fake clock, say).
    prepare?: (page: Page) => Promise<void>,
  ) {
    const page: Page = await this.context!.newPage();
    await page.addInitScript(countBridgeTraffic, '/__ipc/');
    if (prepare) await prepare(page);
    // A script the native side runs before the page's own (the pooled capture windows' generation).
    if (initScript) await page.addInitScript(initScript);
    const calls: { command: string; args: Record<string, unknown>; raw?: RawRequest }[] = [];
    await page.route('**/__ipc/**', async (route: Route) => {
      const command = decodeURIComponent(new URL(route.request().url()).pathname.slice('/__ipc/'.length));
      const headers = route.request().headers();
      const raw: RawRequest | undefined = (headers['content-type'] ?? '').startsWith('application/octet-stream')
        ? { body: route.request().postDataBuffer() ?? Buffer.alloc(0), headers }
        : undefined;
      const text = raw ? '' : (route.request().postData() ?? '');
      const args = text ? (JSON.parse(text) as Record<string, unknown>) : {};
      calls.push({ command, args, raw });
      const reply = await answer(command, args, raw);
      await route.fulfill({ status: reply.status, contentType: reply.contentType ?? 'application/json', body: reply.body });
    });
    await page.goto(`${this.origin}/${entry}?label=${encodeURIComponent(label)}`);
    return { page, calls };
  }
}
