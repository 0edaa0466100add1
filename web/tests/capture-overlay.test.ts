// The capture overlay page against a fake native side: the overlay protocol of a window made for one
// session and of a pooled window, selecting by dragging, by a window candidate and with the keyboard,
// completing, cancelling, and a frame that cannot be shown.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { bytes, overlayFrame, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { encodePng, type Rgb } from './png';

// Every pixel tells where it is, so the magnifier's colour shows which pixel it read.
const PNG = encodePng(800, 600, (x, y): Rgb => [x % 256, y % 256, 86]);

function context(sessionId: string, phase = 'selecting', extra: Record<string, unknown> = {}) {
  return {
    sessionId,
    monitor: { monitorId: '77', physicalX: 0, physicalY: 0, physicalWidth: 800, physicalHeight: 600, scaleFactor: 1 },
    overlayLabel: 'capture-s1-0',
    phase,
    initialSelection: null,
    editorPhysicalWidth: 800,
    editorPhysicalHeight: 600,
    windowCandidates: [{ x: 100, y: 100, width: 400, height: 300 }],
    mode: 'auto',
    afterCapture: 'edit',
    ...extra,
  };
}

class FakeCapture {
  snapshot: Uint8Array = PNG;
  sessionId = 's1';
  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'get_capture_overlay_context':
      case 'get_capture_snapshot':
        return overlayFrame(command, context(String(args.sessionId ?? this.sessionId)), this.snapshot);
      case 'complete_capture':
        return ok(context(this.sessionId, 'editing', { initialSelection: { x: 51, y: 50, width: 200, height: 100 } }));
      default:
        return ok(null);
    }
  };
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const named = (calls: { command: string; args: Record<string, unknown> }[], command: string) =>
  calls.filter((call) => call.command === command);
const fire = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);

describe('the capture overlay', () => {
  it('loads its frame, reports ready, and selects a window, a dragged region and a nudged one', async () => {
    const fake = new FakeCapture();
    // What the page holds at the moment its ready report leaves: the window is shown on that report, so the
    // frame must already be drawn there.
    const atReady = `{
      const send = window.fetch.bind(window);
      window.fetch = (input, init) => {
        if (String(input).includes('capture_overlay_ready')) {
          const frame = document.querySelector('canvas.capture-frame');
          window.__FRAME_AT_READY__ = frame ? Array.from(frame.getContext('2d').getImageData(10, 20, 1, 1).data) : null;
        }
        return send(input, init);
      };
    }`;
    const { page, calls } = await harness.open('capture-s1-0', fake.answer, 'capture.html', atReady);
    await page.setViewportSize({ width: 800, height: 600 });
    await expect.poll(() => named(calls, 'capture_overlay_ready').length).toBe(1);
    // The context, then the frame of the session it names; the report follows the frame drawn on the page.
    // (The theme the page reads at load is a window query of its own, beside the session's commands.)
    const session = calls.filter((call) => call.command !== 'shell:theme');
    expect(session.map((call) => call.command).slice(0, 3)).toEqual(['get_capture_overlay_context', 'get_capture_snapshot', 'capture_overlay_ready']);
    expect(session[0].args).toEqual({});
    expect(session[1].args).toEqual({ sessionId: 's1' });
    expect(session[2].args).toEqual({ sessionId: 's1' });
    expect(await page.evaluate(() => (window as unknown as { __FRAME_AT_READY__: unknown }).__FRAME_AT_READY__)).toEqual([10, 20, 86, 255]);
    expect(await page.locator('.capture-frame').evaluate((frame: HTMLCanvasElement) => [frame.width, frame.height])).toEqual([800, 600]);

    // The window under the pointer is outlined, and a click takes it.
    await page.mouse.move(200, 200);
    const hover = page.locator('.capture-hover');
    await expect.poll(() => hover.count()).toBe(1);
    expect(await hover.boundingBox()).toEqual({ x: 100, y: 100, width: 400, height: 300 });
    await expect.poll(() => page.locator('.capture-magnifier').textContent()).toContain('RGB(200,200,86) #C8C856');
    await page.mouse.move(517, 3);
    await expect.poll(() => page.locator('.capture-magnifier').textContent()).toContain('RGB(5,3,86) #050356');
    // The pointer leaves for the next monitor's overlay, which shows its own magnifier: this one goes.
    await page.mouse.move(900, 300);
    await expect.poll(() => page.locator('.capture-magnifier').count()).toBe(0);
    await page.mouse.move(200, 200);
    await page.mouse.down();
    await page.mouse.up();
    await expect.poll(() => page.locator('.capture-size').textContent()).toBe('400 × 300');
    expect(await page.locator('.capture-handle').count()).toBe(8);

    // A drag outside the selection draws a new one; the arrow keys move it.
    await page.mouse.move(50, 50);
    await page.mouse.down();
    await page.mouse.move(150, 100, { steps: 4 });
    await page.mouse.move(250, 150, { steps: 4 });
    await page.mouse.up();
    // The pixels under the press and under the release are both in.
    await expect.poll(() => page.locator('.capture-size').textContent()).toBe('201 × 101');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await expect.poll(() => named(calls, 'complete_capture').length).toBe(1);
    expect(named(calls, 'complete_capture')[0].args).toEqual({
      sessionId: 's1',
      monitorId: '77',
      rect: { x: 51, y: 50, width: 201, height: 101 },
      devicePixelRatio: 1,
    });
    await expect.poll(() => page.locator('.capture-editor-toolbar').count()).toBe(1);
    expect(await page.locator('.capture-size').textContent()).toBe('200 × 100');
    await page.close();
  });

  it('selects up to the last pixel row and column, and keeps the magnifier off the ✕/✓ bar', async () => {
    const fake = new FakeCapture();
    const { page, calls } = await harness.open('capture-s1-0', fake.answer, 'capture.html');
    await page.setViewportSize({ width: 800, height: 600 });
    await expect.poll(() => named(calls, 'capture_overlay_ready').length).toBe(1);
    await page.mouse.move(0, 0);
    await page.mouse.down();
    await page.mouse.move(400, 300, { steps: 4 });
    await page.mouse.move(799, 599, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => page.locator('.capture-size').textContent()).toBe('800 × 600');
    const bar = page.locator('.capture-toolbar');
    await bar.waitFor();
    const box = (await bar.boundingBox())!;
    // On its way to the bar in the bottom-right corner, and on the bar itself.
    for (const [x, y] of [
      [box.x - 30, box.y - 20],
      [box.x + 10, box.y + 10],
      [box.x + box.width - 5, box.y + box.height - 5],
    ]) {
      await page.mouse.move(x, y);
      const lens = page.locator('.capture-magnifier');
      await lens.waitFor();
      const at = (await lens.boundingBox())!;
      const overlaps = at.x < box.x + box.width && box.x < at.x + at.width && at.y < box.y + box.height && box.y < at.y + at.height;
      expect(overlaps, `pointer at ${x},${y} lens ${JSON.stringify(at)} bar ${JSON.stringify(box)}`).toBe(false);
      expect(at.x >= 0 && at.y >= 0 && at.x + at.width <= 800 && at.y + at.height <= 600).toBe(true);
    }
    await page.keyboard.press('Enter');
    await expect.poll(() => named(calls, 'complete_capture').length).toBe(1);
    expect(named(calls, 'complete_capture')[0].args.rect).toEqual({ x: 0, y: 0, width: 800, height: 600 });
    await page.close();
  });

  it('cancels on Escape and on a right click', async () => {
    for (const how of ['escape', 'right']) {
      const fake = new FakeCapture();
      const { page, calls } = await harness.open('capture-s1-0', fake.answer, 'capture.html');
      await page.setViewportSize({ width: 800, height: 600 });
      await expect.poll(() => named(calls, 'capture_overlay_ready').length).toBe(1);
      if (how === 'escape') await page.keyboard.press('Escape');
      else await page.mouse.click(300, 300, { button: 'right' });
      await expect.poll(() => named(calls, 'cancel_capture').map((call) => call.args)).toEqual([{ sessionId: 's1' }]);
      await page.close();
    }
  });

  it('in a pooled window reports to its pool, takes the session it is given and hands the window back', async () => {
    const fake = new FakeCapture();
    const { page, calls } = await harness.open(
      'capture-warm-0',
      fake.answer,
      'capture.html',
      'window.__CAPTURE_POOL_GENERATION__ = 7;',
    );
    await page.setViewportSize({ width: 800, height: 600 });
    await expect.poll(() => named(calls, 'capture_pool_initialized').map((call) => call.args)).toEqual([{ generation: 7 }]);
    expect(named(calls, 'get_capture_overlay_context')).toEqual([]);
    await fire(page, 'capture://session-start', { sessionId: 'bad id!' });
    await fire(page, 'capture://session-start', { sessionId: 'p1' });
    await expect.poll(() => named(calls, 'capture_overlay_ready').map((call) => call.args)).toEqual([{ sessionId: 'p1' }]);
    expect(named(calls, 'get_capture_overlay_context')[0].args).toEqual({ sessionId: 'p1' });
    expect(named(calls, 'get_capture_snapshot')[0].args).toEqual({ sessionId: 'p1' });
    // A second session while one is held is ignored; the end of the held one gives the window back.
    await fire(page, 'capture://session-start', { sessionId: 'p2' });
    await fire(page, 'capture://session-reset', { sessionId: 'p1' });
    await expect.poll(() => named(calls, 'capture_pool_reset').map((call) => call.args)).toEqual([{ sessionId: 'p1' }]);
    await expect.poll(() => page.locator('.capture-frame').count()).toBe(0);
    expect(named(calls, 'get_capture_overlay_context').length).toBe(1);
    await page.close();
  });

  it('in a pooled window lets the frame of each session go at its end and draws every one into the same canvas', async () => {
    const fake = new FakeCapture();
    // Every bitmap the page makes and every one it closes, and each frame canvas it shows.
    const watch = `{
      window.__CAPTURE_POOL_GENERATION__ = 5;
      window.__BITMAPS__ = { made: 0, closed: 0, canvases: new Set() };
      const make = window.createImageBitmap.bind(window);
      window.createImageBitmap = async (...args) => {
        const bitmap = await make(...args);
        window.__BITMAPS__.made += 1;
        const close = bitmap.close.bind(bitmap);
        bitmap.close = () => { window.__BITMAPS__.closed += 1; close(); };
        return bitmap;
      };
    }`;
    const { page, calls } = await harness.open('capture-warm-0', fake.answer, 'capture.html', watch);
    await page.setViewportSize({ width: 800, height: 600 });
    await expect.poll(() => named(calls, 'capture_pool_initialized').length).toBe(1);
    const counts = () =>
      page.evaluate(() => {
        const seen = (window as unknown as { __BITMAPS__: { made: number; closed: number; canvases: Set<Element> } }).__BITMAPS__;
        const frame = document.querySelector('canvas.capture-frame');
        if (frame) seen.canvases.add(frame);
        return { made: seen.made, closed: seen.closed, canvases: seen.canvases.size };
      });
    for (const [index, id] of ['q1', 'q2', 'q3'].entries()) {
      await fire(page, 'capture://session-start', { sessionId: id });
      await expect.poll(() => named(calls, 'capture_overlay_ready').length).toBe(index + 1);
      expect(await counts()).toEqual({ made: index + 1, closed: index, canvases: 1 });
      await fire(page, 'capture://session-reset', { sessionId: id });
      await expect.poll(() => named(calls, 'capture_pool_reset').length).toBe(index + 1);
      expect(await counts()).toEqual({ made: index + 1, closed: index + 1, canvases: 1 });
    }
    await page.close();
  });

  it('in a pooled window keeps the frame canvas for captures in a row and gives its pixels back once idle', async () => {
    const fake = new FakeCapture();
    const { page, calls } = await harness.open(
      'capture-warm-0',
      fake.answer,
      'capture.html',
      'window.__CAPTURE_POOL_GENERATION__ = 3;',
      (opened) => opened.clock.install(),
    );
    await page.setViewportSize({ width: 800, height: 600 });
    await expect.poll(() => named(calls, 'capture_pool_initialized').length).toBe(1);
    const capture = async (id: string, count: number) => {
      await fire(page, 'capture://session-start', { sessionId: id });
      await expect.poll(() => named(calls, 'capture_overlay_ready').length).toBe(count);
      await fire(page, 'capture://session-reset', { sessionId: id });
      await expect.poll(() => named(calls, 'capture_pool_reset').length).toBe(count);
    };
    await fire(page, 'capture://session-start', { sessionId: 'k1' });
    await expect.poll(() => named(calls, 'capture_overlay_ready').length).toBe(1);
    const canvas = await page.evaluateHandle(() => document.querySelector('canvas.capture-frame') as HTMLCanvasElement);
    const size = () => canvas.evaluate((frame) => [frame.width, frame.height, frame.isConnected]);
    expect(await size()).toEqual([800, 600, true]);
    await fire(page, 'capture://session-reset', { sessionId: 'k1' });
    await expect.poll(() => named(calls, 'capture_pool_reset').length).toBe(1);
    // A capture a while later finds the buffer as the last one left it, and the wait starts again from it.
    await page.clock.runFor(19_000);
    expect(await size()).toEqual([800, 600, false]);
    await capture('k2', 2);
    await page.clock.runFor(19_000);
    expect(await size()).toEqual([800, 600, false]);
    await page.clock.runFor(1_100);
    expect(await size()).toEqual([0, 0, false]);
    // The next capture draws its frame in the same canvas at full size again.
    await fire(page, 'capture://session-start', { sessionId: 'k3' });
    await expect.poll(() => named(calls, 'capture_overlay_ready').length).toBe(3);
    expect(await size()).toEqual([800, 600, true]);
    await page.close();
  });

  it('in a pooled window refuses a start that comes after its session ended and takes the next one', async () => {
    const fake = new FakeCapture();
    const base = fake.answer;
    // The dead session's context is refused, as the native side refuses every request of an ended session.
    const answer = (command: string, args: Record<string, unknown>): FakeAnswer =>
      command === 'get_capture_overlay_context' && args.sessionId === 'dead'
        ? refuse('invalid_capture_session')
        : base(command, args);
    const { page, calls } = await harness.open('capture-warm-0', answer, 'capture.html', 'window.__CAPTURE_POOL_GENERATION__ = 3;');
    await page.setViewportSize({ width: 800, height: 600 });
    await expect.poll(() => named(calls, 'capture_pool_initialized').length).toBe(1);
    await fire(page, 'capture://session-reset', { sessionId: 'dead' });
    await expect.poll(() => named(calls, 'capture_pool_reset').map((call) => call.args)).toEqual([{ sessionId: 'dead' }]);
    await fire(page, 'capture://session-start', { sessionId: 'dead' });
    await fire(page, 'capture://session-start', { sessionId: 'next' });
    await expect.poll(() => named(calls, 'capture_overlay_ready').map((call) => call.args)).toEqual([{ sessionId: 'next' }]);
    expect(named(calls, 'get_capture_overlay_context').map((call) => call.args)).toEqual([{ sessionId: 'next' }]);
    await page.close();
  });

  it('in a pooled window takes a new session after one it could not set up', async () => {
    const fake = new FakeCapture();
    const base = fake.answer;
    const answer = (command: string, args: Record<string, unknown>): FakeAnswer =>
      command === 'get_capture_overlay_context' && args.sessionId === 'gone'
        ? refuse('invalid_capture_session')
        : base(command, args);
    const { page, calls } = await harness.open('capture-warm-0', answer, 'capture.html', 'window.__CAPTURE_POOL_GENERATION__ = 4;');
    await page.setViewportSize({ width: 800, height: 600 });
    await expect.poll(() => named(calls, 'capture_pool_initialized').length).toBe(1);
    await fire(page, 'capture://session-start', { sessionId: 'gone' });
    await expect.poll(() => named(calls, 'cancel_capture').map((call) => call.args)).toEqual([{ sessionId: 'gone' }]);
    await fire(page, 'capture://session-start', { sessionId: 'next' });
    await expect.poll(() => named(calls, 'capture_overlay_ready').map((call) => call.args)).toEqual([{ sessionId: 'next' }]);
    await page.close();
  });

  // Answers that a page cannot use: each ends the capture it was given, and nothing is reported ready.
  const broken: { what: string; context?: FakeAnswer; snapshot?: FakeAnswer }[] = [
    { what: 'a context without a session', context: ok({}) },
    { what: 'a context that is no object', context: ok('p1') },
    { what: 'a snapshot shorter than the PNG signature', snapshot: bytes(PNG.subarray(0, 7)) },
    { what: 'a snapshot whose signature is wrong in its last byte', snapshot: bytes(new Uint8Array([...PNG.subarray(0, 7), 0, ...PNG.subarray(8)])) },
    { what: 'a PNG signature before bytes that are no picture', snapshot: bytes(new Uint8Array([...PNG.subarray(0, 8), 1, 2, 3, 4])) },
  ];
  for (const c of broken)
    it(`in a pooled window ends the capture for ${c.what}`, async () => {
      const fake = new FakeCapture();
      const answer = (command: string, args: Record<string, unknown>): FakeAnswer =>
        (command === 'get_capture_overlay_context' ? c.context : command === 'get_capture_snapshot' ? c.snapshot : undefined) ?? fake.answer(command, args);
      const { page, calls } = await harness.open('capture-warm-0', answer, 'capture.html', 'window.__CAPTURE_POOL_GENERATION__ = 5;');
      await expect.poll(() => named(calls, 'capture_pool_initialized').length).toBe(1);
      await fire(page, 'capture://session-start', { sessionId: 'p1' });
      await expect.poll(() => named(calls, 'cancel_capture').map((call) => call.args)).toEqual([{ sessionId: 'p1' }]);
      expect(named(calls, 'capture_overlay_ready')).toEqual([]);
      await expect.poll(() => page.locator('.capture-problem').textContent()).toContain('屏幕画面读取失败');
      await page.close();
    });

  it('in a pooled window ends the session it was given when the frame is of another session', async () => {
    const fake = new FakeCapture();
    const answer = (command: string, args: Record<string, unknown>): FakeAnswer =>
      command === 'get_capture_overlay_context' ? ok(context('other')) : fake.answer(command, args);
    const { page, calls } = await harness.open('capture-warm-0', answer, 'capture.html', 'window.__CAPTURE_POOL_GENERATION__ = 6;');
    await expect.poll(() => named(calls, 'capture_pool_initialized').length).toBe(1);
    await fire(page, 'capture://session-start', { sessionId: 'p1' });
    await expect.poll(() => named(calls, 'cancel_capture').map((call) => call.args)).toEqual([{ sessionId: 'p1' }]);
    expect(named(calls, 'capture_overlay_ready')).toEqual([]);
    await page.close();
  });

  it('ends the capture when its frame is not a PNG', async () => {
    const fake = new FakeCapture();
    fake.snapshot = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9]);
    const { page, calls } = await harness.open('capture-s1-0', fake.answer, 'capture.html');
    await expect.poll(() => named(calls, 'cancel_capture').map((call) => call.args)).toEqual([{ sessionId: 's1' }]);
    expect(named(calls, 'capture_overlay_ready')).toEqual([]);
    await expect.poll(() => page.locator('.capture-problem').textContent()).toContain('屏幕画面读取失败');
    await page.close();
  });
});
