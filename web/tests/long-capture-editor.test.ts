// The editor after a scrolling capture, against a fake native side: the tall stitched picture is shown
// fitted to the small window's width (never enlarged), scrolls inside it under a toolbar that stays in view,
// and a mark drawn on the shrunken, scrolled picture lands on the right pixels of the full-size export.
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { overlayFrame, ok, PageHarness, type FakeAnswer, type RawRequest } from './page-harness';
import { decodePng, encodePng, type Rgb } from './png';

const SHOTS = process.env.TAVOLET_SHOTS;
const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 15_000, interval: 50 });
const button = (page: Page, label: string) => page.getByRole('button', { name: label, exact: true });
const near = (a: Rgb, b: Rgb, slack = 6) => a.every((value, i) => Math.abs(value - b[i]) <= slack);
const RED: Rgb = [229, 72, 77];
// The stitched picture: a blue whose green rises down the page, so that a row can be told from another.
const shade = (y: number, height: number): Rgb => [20, Math.round((y / height) * 200), 200];

interface Case {
  name: string;
  monitor: { width: number; height: number; scale: number };
  picture: { width: number; height: number };
  window: { width: number; height: number };
  // The picture's CSS width in the window, from the pane's inner width.
  shownWidth: (inner: number) => number;
}

// The window sizes are those the native side gives the editor for these pictures.
const CASES: Case[] = [
  {
    name: 'a narrow picture at scale 1.5 keeps one image pixel per device pixel',
    monitor: { width: 2560, height: 1440, scale: 1.5 },
    picture: { width: 900, height: 6000 },
    window: { width: 680, height: 816 },
    shownWidth: () => 600,
  },
  {
    name: 'a picture wider than the window at scale 1 shrinks to the window',
    monitor: { width: 1920, height: 1080, scale: 1 },
    picture: { width: 1200, height: 4000 },
    window: { width: 1080, height: 936 },
    shownWidth: (inner) => inner,
  },
];

// A recognised line near the picture's bottom, in its physical pixels.
const LAST_LINE = (test: Case) => ({ text: 'Last line', x: 120, y: test.picture.height - 300, width: 480, height: 40 });

function fakeFor(test: Case) {
  let scrolled = false;
  const exports: RawRequest[] = [];
  const context = () => ({
    sessionId: 's1',
    monitor: { monitorId: '77', physicalX: 0, physicalY: 0, physicalWidth: test.monitor.width, physicalHeight: test.monitor.height, scaleFactor: test.monitor.scale },
    overlayLabel: 'capture-s1-0',
    phase: 'editing',
    initialSelection: scrolled ? { x: 0, y: 0, ...test.picture } : { x: 300, y: 150, width: test.picture.width, height: 600 },
    editorPhysicalWidth: scrolled ? test.picture.width : test.monitor.width,
    editorPhysicalHeight: scrolled ? test.picture.height : test.monitor.height,
    windowCandidates: [],
    mode: 'auto',
    afterCapture: 'edit',
  });
  const frame = encodePng(test.monitor.width, test.monitor.height, () => [90, 90, 90]);
  const long = encodePng(test.picture.width, test.picture.height, (_x, y) => shade(y, test.picture.height));
  const answer = (command: string, _args: Record<string, unknown>, raw?: RawRequest): FakeAnswer => {
    switch (command) {
      case 'get_capture_overlay_context':
      case 'get_capture_snapshot':
        return overlayFrame(command, context(), scrolled ? long : frame);
      case 'capture_scrolling_region':
        scrolled = true;
        return ok({ ...test.picture, segmentCount: 9, truncated: false, stopped: false, completionReason: 'bottom', previewWidth: test.window.width, previewHeight: test.window.height });
      case 'recognize_capture_text':
        return ok({ text: 'Last line', lines: [LAST_LINE(test)], engine: 'paddle_v5', fallbackReason: null });
      case 'export_capture':
        if (raw) exports.push(raw);
        return ok(false); // a dismissed save dialog: the editor stays
      default:
        return ok(null);
    }
  };
  return { answer, exports };
}

// The editor in the window the native side sized, after the scrolling capture replaced its picture.
async function openLong(test: Case) {
  const fake = fakeFor(test);
  const { page } = await harness.open('capture-s1-0', fake.answer, 'capture.html');
  await page.setViewportSize(test.window);
  await button(page, '长截图').click({ timeout: 20_000 });
  const pane = page.getByTestId('capture-long-scroller');
  const canvas = page.locator('canvas.capture-marks');
  await poll(() => pane.count()).toBe(1);
  await poll(() => canvas.evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([test.picture.width, test.picture.height]);
  return { fake, page, pane, canvas };
}

describe('the editor with a long capture', () => {
  for (const test of CASES)
    it(test.name, async () => {
      const { fake, page, pane, canvas } = await openLong(test);

      // Fitted to the width, in proportion, with nothing to scroll sideways; taller than the pane.
      const geometry = () =>
        pane.evaluate((el) => {
          const style = getComputedStyle(el);
          const inner = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          const box = el.querySelector('canvas')!.getBoundingClientRect();
          return { inner, width: box.width, height: box.height, scrollTop: el.scrollTop, scrollHeight: el.scrollHeight, clientHeight: el.clientHeight, scrollWidth: el.scrollWidth, clientWidth: el.clientWidth };
        });
      const start = await geometry();
      if (SHOTS) {
        mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: join(SHOTS, `long-capture-${test.picture.width}x${test.picture.height}-top.png`) });
      }
      expect(start.width).toBeCloseTo(test.shownWidth(start.inner), 1);
      expect(start.height).toBeCloseTo((start.width * test.picture.height) / test.picture.width, 1);
      expect(start.scrollWidth).toBe(start.clientWidth);
      expect(start.scrollHeight).toBeGreaterThan(start.clientHeight * 3);
      expect(await button(page, '长截图').isDisabled()).toBe(true);

      // The wheel scrolls the picture, down to its end.
      const paneBox = (await pane.boundingBox())!;
      await page.mouse.move(paneBox.x + paneBox.width / 2, paneBox.y + paneBox.height / 2);
      await page.mouse.wheel(0, 400);
      await poll(async () => (await geometry()).scrollTop).toBeGreaterThan(0);
      // Over the header as well.
      const scrolledTo = (await geometry()).scrollTop;
      await page.mouse.move(40, 70);
      await page.mouse.wheel(0, 300);
      await poll(async () => (await geometry()).scrollTop).toBeGreaterThan(scrolledTo);
      await page.mouse.move(paneBox.x + paneBox.width / 2, paneBox.y + paneBox.height / 2);
      for (let i = 0; i < 40 && (await geometry()).scrollTop + start.clientHeight < start.scrollHeight - 1; i++) await page.mouse.wheel(0, 2000);
      await poll(async () => (await geometry()).scrollTop).toBeCloseTo(start.scrollHeight - start.clientHeight, -1);

      // The toolbar stayed in the window and still works.
      const bar = (await page.locator('.capture-editor-toolbar').boundingBox())!;
      expect(bar.y).toBeGreaterThanOrEqual(0);
      expect(bar.x + bar.width).toBeLessThanOrEqual(test.window.width);
      await button(page, '矩形').click();
      await poll(() => button(page, '矩形').getAttribute('aria-pressed')).toBe('true');

      // A rectangle near the picture's bottom, in window coordinates, mapped by the canvas's on-screen box.
      const box = (await canvas.boundingBox())!;
      const from: [number, number] = [box.x + box.width * 0.25, paneBox.y + paneBox.height - 140];
      const to: [number, number] = [box.x + box.width * 0.6, paneBox.y + paneBox.height - 60];
      await page.mouse.move(...from);
      await page.mouse.down();
      await page.mouse.move(...to, { steps: 5 });
      await page.mouse.up();
      await poll(() => button(page, '撤销').isEnabled()).toBe(true);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `long-capture-${test.picture.width}x${test.picture.height}-marked.png`) });
      const physical = ([x, y]: [number, number]) => [
        Math.round(((x - box.x) * test.picture.width) / box.width),
        Math.round(((y - box.y) * test.picture.height) / box.height),
      ];
      const [left, top] = physical(from);
      const [right, bottom] = physical(to);
      expect(bottom).toBeGreaterThan(test.picture.height * 0.97);

      await page.keyboard.press('Control+s');
      await poll(() => fake.exports.length).toBe(1);
      const png = decodePng(fake.exports[0].body);
      expect([png.width, png.height]).toEqual([test.picture.width, test.picture.height]);
      const middle = [Math.round((left + right) / 2), Math.round((top + bottom) / 2)];
      for (const [x, y] of [
        [left, middle[1]],
        [right, middle[1]],
        [middle[0], top],
        [middle[0], bottom],
      ])
        expect(near(png.at(x, y), RED), `edge at ${x}, ${y}`).toBe(true);
      // Inside, outside and elsewhere the picture is its own, at full resolution.
      for (const [x, y] of [
        middle,
        [left - 12, middle[1]],
        [middle[0], top - 12],
        [middle[0], bottom + 12],
        [5, 5],
        [test.picture.width - 1, test.picture.height - 1],
      ])
        expect(near(png.at(x, y), shade(y, test.picture.height), 1), `picture at ${x}, ${y}`).toBe(true);
      await page.close();
    });

  it('types a text mark where the user clicked on the scrolled, shrunken picture', async () => {
    const test = CASES[1];
    const { fake, page, pane, canvas } = await openLong(test);
    await pane.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await poll(() => pane.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1)).toBe(true);
    await button(page, '文字').click();
    await button(page, '白色').click();
    const box = (await canvas.boundingBox())!;
    const at: [number, number] = [box.x + 300, test.window.height - 120];
    await page.mouse.click(...at);
    // The entry stands at the click and is typed at the size the text will have on the shown picture.
    const entry = page.locator('.capture-text-entry');
    const shown = (await entry.boundingBox())!;
    expect(Math.abs(shown.x - at[0])).toBeLessThanOrEqual(1);
    expect(Math.abs(shown.y - at[1])).toBeLessThanOrEqual(1);
    const perCss = test.picture.width / box.width;
    expect(parseFloat(await entry.evaluate((el) => getComputedStyle(el).fontSize))).toBeCloseTo(22 / perCss, 1);
    await page.keyboard.type('Hi');
    await page.keyboard.press('Enter'); // ends the text
    await page.keyboard.press('Control+s');
    await poll(() => fake.exports.length).toBe(1);
    const png = decodePng(fake.exports[0].body);
    const x0 = Math.round((at[0] - box.x) * perCss);
    const y0 = Math.round((at[1] - box.y) * perCss);
    let white = 0;
    for (let y = y0; y < y0 + 22; y++) for (let x = x0; x < x0 + 30; x++) if (png.at(x, y)[0] > 200) white++;
    expect(white).toBeGreaterThan(10);
    // Nothing white above or to the left of where the text starts.
    for (let y = y0 - 10; y < y0 - 2; y++) for (let x = x0 - 10; x < x0 + 30; x++) expect(png.at(x, y)[0]).toBeLessThan(60);
    await page.close();
  });

  it('lays the recognised lines over the shown picture, where they stand, scrolling with it', async () => {
    const test = CASES[1];
    const { page, pane, canvas } = await openLong(test);
    await button(page, '识别文字').click();
    const line = page.locator('.ocr-overlay-line');
    await poll(() => line.count()).toBe(1);
    const place = async () => {
      const box = (await canvas.boundingBox())!;
      const shown = (await line.boundingBox())!;
      const perCss = test.picture.width / box.width;
      const want = LAST_LINE(test);
      return [shown.x - box.x - want.x / perCss, shown.y - box.y - want.y / perCss, shown.width - want.width / perCss, shown.height - want.height / perCss].map(
        (off) => Math.abs(off) <= 1,
      );
    };
    expect(await place()).toEqual([true, true, true, true]);
    await pane.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await poll(() => pane.evaluate((el) => el.scrollTop > 0)).toBe(true);
    expect(await place()).toEqual([true, true, true, true]);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'long-capture-recognised.png') });
    const shown = (await line.boundingBox())!;
    expect(shown.y + shown.height).toBeLessThanOrEqual(test.window.height);
    await page.close();
  });
});
