// The capture editor, the pinned image and the result toast against a fake native side: the toolbar, the
// marks as they end up in the exported PNG (compared pixel by pixel), undo and redo, the hand-offs and their
// failures, the pin's drag, resize, zoom and close, and the toast's revisions.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { answersRead, bytes, overlayFrame, ok, refuse, PageHarness, type FakeAnswer, type RawRequest } from './page-harness';
import { decodePng, encodePng, type Rgb } from './png';
import { expectThemeFollowed, THEME_QUERY } from './theme-check';

// The monitor at scale 2: 1600 x 1200 physical pixels, 800 x 600 CSS pixels. Its frame has 1-pixel stripes
// (black and white columns) so that a mosaic shows as their mean.
const FRAME = encodePng(1600, 1200, (x) => (x % 2 === 0 ? [0, 0, 0] : [255, 255, 255]));
const SELECTION = { x: 200, y: 200, width: 400, height: 200 }; // physical: CSS (100, 100) to (300, 200)

function editingContext(afterCapture = 'edit') {
  return {
    sessionId: 's1',
    monitor: { monitorId: '77', physicalX: 0, physicalY: 0, physicalWidth: 1600, physicalHeight: 1200, scaleFactor: 2 },
    overlayLabel: 'capture-s1-0',
    phase: 'editing',
    initialSelection: SELECTION,
    editorPhysicalWidth: 1600,
    editorPhysicalHeight: 1200,
    windowCandidates: [],
    mode: 'auto',
    afterCapture,
  };
}

class FakeEditor {
  afterCapture = 'edit';
  exports: RawRequest[] = [];
  answers: Record<string, FakeAnswer> = {};
  answer = (command: string, _args: Record<string, unknown>, raw?: RawRequest): FakeAnswer => {
    if (raw) this.exports.push(raw);
    if (command in this.answers) return this.answers[command];
    switch (command) {
      case 'get_capture_overlay_context':
      case 'get_capture_snapshot':
        return overlayFrame(command, editingContext(this.afterCapture), FRAME);
      case 'export_capture':
        return ok(raw?.headers['x-capture-action'] === 'copy');
      default:
        return ok(true);
    }
  };
}

// The image is rendered and encoded in the page before it is sent: on a busy machine that takes a while.
const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 10_000, interval: 50 });

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const named = <T extends { command: string }>(calls: T[], command: string) => calls.filter((call) => call.command === command);

async function openEditor(fake: FakeEditor) {
  const opened = await harness.open('capture-s1-0', fake.answer, 'capture.html');
  await opened.page.setViewportSize({ width: 800, height: 600 });
  await poll(() => opened.page.locator('.capture-editor-toolbar').count()).toBe(1);
  return opened;
}
const button = (page: Page, label: string) => page.getByRole('button', { name: label, exact: true });
async function drag(page: Page, from: [number, number], to: [number, number]) {
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2, { steps: 3 });
  await page.mouse.move(...to, { steps: 3 });
  await page.mouse.up();
}
const near = (a: Rgb, b: Rgb, slack = 6) => a.every((value, i) => Math.abs(value - b[i]) <= slack);
const RED: Rgb = [229, 72, 77];

describe('the capture editor', () => {
  it('follows the theme the native side hands it: its toolbar turns dark with the workbench', async () => {
    const fake = new FakeEditor();
    fake.answers[THEME_QUERY] = ok('light');
    const { page } = await openEditor(fake);
    await expectThemeFollowed(page, '.capture-editor-toolbar');
    await page.close();
  });

  it('shows every tool and action, and Enter copies the selection at physical pixels', async () => {
    const fake = new FakeEditor();
    const { page, calls } = await openEditor(fake);
    for (const label of ['矩形', '椭圆', '箭头', '画笔', '文字', '马赛克', '识别文字', '长截图', '贴到桌面', '问问 AI', '取消截图 (Esc)', '保存 (Ctrl+S)', '复制到剪贴板 (Enter)'])
      expect(await button(page, label).isEnabled(), label).toBe(true);
    for (const label of ['撤销', '重做'])
      expect(await button(page, label).isDisabled(), label).toBe(true);
    expect(await page.locator('.capture-size').textContent()).toBe('400 × 200');
    await page.keyboard.press('Enter');
    await poll(() => named(calls, 'export_capture').length).toBe(1);
    const sent = fake.exports[0];
    expect(sent.headers['x-capture-session']).toBe('s1');
    expect(sent.headers['x-capture-action']).toBe('copy');
    const png = decodePng(sent.body);
    expect([png.width, png.height]).toEqual([400, 200]);
    // The selection starts at physical (200, 200): an even column, black.
    expect(png.at(0, 0)).toEqual([0, 0, 0]);
    expect(png.at(1, 0)).toEqual([255, 255, 255]);
    // After a copy the capture has ended: the actions are off.
    await poll(() => button(page, '保存 (Ctrl+S)').isDisabled()).toBe(true);
    await page.close();
  });

  it('draws the marks into the exported image, with undo and redo', async () => {
    const fake = new FakeEditor();
    const { page, calls } = await openEditor(fake);
    await button(page, '矩形').click();
    expect(await button(page, '矩形').getAttribute('aria-pressed')).toBe('true');
    await drag(page, [120, 120], [180, 160]); // physical (40, 40) to (160, 120), 8 px wide in red
    await button(page, '马赛克').click();
    await drag(page, [240, 110], [290, 140]); // physical (280, 20) to (380, 80)
    await button(page, '画笔').click();
    await button(page, '蓝色').click();
    await drag(page, [110, 190], [200, 190]); // physical row 180, columns 20 to 200
    await poll(() => button(page, '撤销').isEnabled()).toBe(true);

    const exportNow = async () => {
      const before = named(calls, 'export_capture').length;
      await page.keyboard.press('Control+s');
      await poll(() => named(calls, 'export_capture').length).toBe(before + 1);
      return decodePng(fake.exports[fake.exports.length - 1].body);
    };
    if (process.env.TAVOLET_EDITOR_MARKS_SCREENSHOT) await page.screenshot({ path: process.env.TAVOLET_EDITOR_MARKS_SCREENSHOT });
    let png = await exportNow();
    expect(fake.exports[0].headers['x-capture-action']).toBe('save');
    expect(near(png.at(40, 80), RED)).toBe(true);
    expect(near(png.at(100, 40), RED)).toBe(true);
    expect(png.at(100, 80)).toEqual([0, 0, 0]);
    expect(png.at(101, 80)).toEqual([255, 255, 255]);
    const mosaic = png.at(330, 50);
    expect(mosaic.every((value) => value > 90 && value < 165)).toBe(true);
    expect(near(png.at(100, 180), [59, 130, 246])).toBe(true);

    // The dismissed save dialog kept the editor; undo takes the pen away, then the mosaic; redo brings both.
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+z');
    png = await exportNow();
    expect(png.at(100, 180)).toEqual([0, 0, 0]);
    expect(png.at(331, 50)).toEqual([255, 255, 255]);
    expect(near(png.at(40, 80), RED)).toBe(true);
    await button(page, '重做').click();
    await page.keyboard.press('Control+Shift+z');
    png = await exportNow();
    expect(png.at(330, 50).every((value) => value > 90 && value < 165)).toBe(true);
    expect(near(png.at(100, 180), [59, 130, 246])).toBe(true);
    await page.close();
  });

  it('places a text mark where the user clicked', async () => {
    const fake = new FakeEditor();
    const { page, calls } = await openEditor(fake);
    await button(page, '文字').click();
    await button(page, '白色').click();
    await page.mouse.click(110, 110);
    await page.keyboard.type('Hi');
    await page.keyboard.press('Enter'); // ends the text
    await page.keyboard.press('Enter'); // copies
    await poll(() => named(calls, 'export_capture').length).toBe(1);
    const png = decodePng(fake.exports[0].body);
    let white = 0;
    for (let y = 20; y < 60; y++) for (let x = 20; x < 60; x += 2) if (png.at(x, y)[0] > 200) white++;
    expect(white).toBeGreaterThan(10);
    await page.close();
  });

  it('pins and hands over to quick AI, and keeps editing after a refused hand-over', async () => {
    const fake = new FakeEditor();
    fake.answers.stage_capture_for_quick_ai = refuse('quick_ai_image_too_large');
    const { page, calls } = await openEditor(fake);
    await button(page, '问问 AI').click();
    await poll(() => page.locator('.capture-problem').textContent()).toContain('快速提问的大小上限');
    expect(fake.exports[0].headers['x-capture-session']).toBe('s1');
    expect(decodePng(fake.exports[0].body).width).toBe(400);
    fake.answers.stage_capture_for_quick_ai = refuse('quick_ai_window_not_found');
    await button(page, '问问 AI').click();
    await poll(() => page.locator('.capture-problem').textContent()).toContain('可以继续编辑');
    await button(page, '贴到桌面').click();
    await poll(() => named(calls, 'pin_capture').length).toBe(1);
    await page.close();
  });

  it('runs the first action chosen at the start, showing the editor only when that does not end the capture', async () => {
    for (const [action, answer, editorShown] of [
      ['copy', ok(true), false],
      ['save', ok(true), false],
      ['save', ok(false), true], // the save dialog was dismissed
      ['copy', refuse('clipboard_busy'), true],
    ] as const) {
      const fake = new FakeEditor();
      fake.afterCapture = action;
      fake.answers.export_capture = answer;
      const { calls, page } = await harness.open('capture-s1-0', fake.answer, 'capture.html');
      await page.setViewportSize({ width: 800, height: 600 });
      await poll(() => named(calls, 'export_capture').length).toBe(1);
      expect(fake.exports[0].headers['x-capture-action']).toBe(action);
      if (editorShown) await poll(() => page.locator('.capture-editor-toolbar').count()).toBe(1);
      else {
        await answersRead(page, 'export_capture');
        expect(await page.locator('.capture-editor-toolbar').count(), action).toBe(0);
      }
      await page.close();
    }
  });

  it('cancels on Escape', async () => {
    const fake = new FakeEditor();
    const { page, calls } = await openEditor(fake);
    await page.keyboard.press('Escape');
    await poll(() => named(calls, 'cancel_capture').length).toBe(1);
    await page.close();
  });
});

describe('the pinned image', () => {
  const PIN = encodePng(200, 100, () => [30, 160, 90]);
  it('shows its image, reports ready, drags, resizes, zooms and closes', async () => {
    const { page, calls } = await harness.open('pin-s1', (command) => (command === 'get_pinned_image' ? bytes(PIN) : ok(null)));
    await page.setViewportSize({ width: 200, height: 100 });
    await poll(() => named(calls, 'pinned_image_ready').length).toBe(1);
    expect(await page.locator('.pin-image').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(200);
    await page.mouse.move(100, 50);
    await page.mouse.down();
    await page.mouse.up();
    await poll(() => named(calls, 'shell:start_dragging').length).toBe(1);
    await page.mouse.move(198, 98);
    await page.mouse.down();
    await page.mouse.up();
    await poll(() => named(calls, 'shell:start_resize_dragging').map((call) => call.args)).toEqual([{ edge: 'se' }]);
    await page.mouse.move(100, 50);
    await page.mouse.wheel(0, -100);
    await poll(() => page.locator('.pin-image').getAttribute('style')).toContain('scale(1.1)');
    await page.keyboard.press('Escape');
    await poll(() => named(calls, 'close_pinned_image').length).toBe(1);
    await page.close();
  });

  it('closes itself when its image cannot be shown', async () => {
    const { page, calls } = await harness.open('pin-s2', (command) => (command === 'get_pinned_image' ? refuse('invalid_pin_window') : ok(null)));
    await poll(() => named(calls, 'close_pinned_image').length).toBe(1);
    expect(named(calls, 'pinned_image_ready')).toEqual([]);
    await page.close();
  });
});

describe('the result toast', () => {
  it('answers the newest revision and says what happened', async () => {
    const { page, calls } = await harness.open('capture-result', (command) =>
      command === 'get_capture_result' ? ok({ revision: 3, saved: true }) : ok(null),
    );
    await poll(() => named(calls, 'capture_result_ready').map((call) => call.args)).toEqual([{ revision: 3 }]);
    await poll(() => page.locator('.capture-toast').textContent()).toBe('截图已保存');
    const fire = (payload: unknown) => page.evaluate((value) => window.__TAVOLET_IPC__!.event('capture://result', value), payload);
    await fire({ revision: 2, saved: false });
    await fire({ revision: 5, saved: false });
    await poll(() => page.locator('.capture-toast').textContent()).toBe('已复制到剪贴板');
    await fire({ revision: 6, saved: null });
    await poll(() => page.locator('.capture-toast').count()).toBe(0);
    expect(named(calls, 'capture_result_ready').map((call) => call.args)).toEqual([{ revision: 3 }, { revision: 5 }]);
    await page.close();
  });

  it('says each result in the one live region that stood before it', async () => {
    const { page } = await harness.open('capture-result', (command) =>
      command === 'get_capture_result' ? ok({ revision: 0, saved: null }) : ok(null),
    );
    const region = page.getByRole('status');
    await poll(() => region.count()).toBe(1);
    await page.evaluate(() => {
      (window as unknown as { region: Element | null }).region = document.querySelector('[role="status"]');
    });
    expect(await region.textContent()).toBe('');
    const fire = (payload: unknown) => page.evaluate((value) => window.__TAVOLET_IPC__!.event('capture://result', value), payload);
    const same = () =>
      page.evaluate(() => document.querySelector('[role="status"]') === (window as unknown as { region: Element | null }).region);
    for (const [revision, saved, words] of [
      [1, false, '已复制到剪贴板'],
      [2, null, ''],
      [3, true, '截图已保存'],
    ] as const) {
      await fire({ revision, saved });
      await poll(() => region.textContent()).toBe(words);
      expect(await same()).toBe(true);
    }
    await page.close();
  });
});
