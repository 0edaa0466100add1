// The capture editor's translation against a fake native side: the selection is recognised, each line's
// translation is shown beside it, the direction follows the text and can be switched, and missing models
// are said in words.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { bytes, ok, PageHarness, type FakeAnswer } from './page-harness';
import { encodePng, type Rgb } from './png';

const solidPng = (width: number, height: number, rgb: Rgb) => encodePng(width, height, () => rgb);

const PNG = solidPng(800, 600, [240, 240, 240]);

function context(phase: string, extra: Record<string, unknown> = {}) {
  return {
    sessionId: 's1',
    monitor: { monitorId: '77', physicalX: 0, physicalY: 0, physicalWidth: 800, physicalHeight: 600, scaleFactor: 1 },
    overlayLabel: 'capture-s1-0',
    phase,
    initialSelection: null,
    editorPhysicalWidth: 800,
    editorPhysicalHeight: 600,
    windowCandidates: [],
    mode: 'auto',
    afterCapture: 'edit',
    ...extra,
  };
}

const LINES = ['Hello world', 'Open the file', '保存'];

class FakeNative {
  phase = 'ready';
  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'get_capture_overlay_context':
        return ok(context('selecting'));
      case 'get_capture_snapshot':
        return bytes(PNG);
      case 'complete_capture':
        return ok(context('editing', { initialSelection: { x: 50, y: 50, width: 300, height: 120 } }));
      case 'recognize_capture_text':
        return ok({
          text: LINES.join('\n'),
          lines: LINES.map((text, index) => ({ text, x: 4, y: 4 + index * 30, width: 200, height: 24 })),
          engine: 'paddle_v5',
          fallbackReason: null,
        });
      case 'get_local_translation_status':
        return ok({ provider: 'Firefox 本地翻译', installed: this.phase === 'ready', downloadBytes: 75000000, diskBytes: 1, phase: this.phase });
      case 'translate_text_segments': {
        const texts = args.texts as string[];
        return ok(texts.map((text) => (args.targetLanguage === 'zh-Hans' ? `译:${text}` : `EN:${text}`)));
      }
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

async function openEditor(native: FakeNative) {
  const opened = await harness.open('capture-s1-0', native.answer, 'capture.html');
  const { page, calls } = opened;
  await page.setViewportSize({ width: 800, height: 600 });
  await expect.poll(() => named(calls, 'capture_overlay_ready').length, { timeout: 20000 }).toBe(1);
  await page.mouse.move(50, 50);
  await page.mouse.down();
  await page.mouse.move(200, 100, { steps: 4 });
  await page.mouse.move(350, 170, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.press('Enter');
  await expect.poll(() => page.locator('.capture-editor-toolbar').count()).toBe(1);
  await page.getByRole('button', { name: '翻译' }).click();
  return opened;
}

const lineTexts = (page: Page) => page.locator('.translate-line').evaluateAll((rows) => rows.map((row) => row.textContent));

describe('the capture editor translation', () => {
  it('shows each recognised line with its translation and switches the direction', async () => {
    const native = new FakeNative();
    const { page, calls } = await openEditor(native);
    await expect.poll(() => lineTexts(page)).toEqual(['Hello world译:Hello world', 'Open the file译:Open the file', '保存保存']);
    expect(named(calls, 'translate_text_segments')[0].args).toEqual({
      sessionId: 's1',
      texts: ['Hello world', 'Open the file'],
      targetLanguage: 'zh-Hans',
    });
    expect(named(calls, 'get_local_translation_status')[0].args).toEqual({ sessionId: 's1' });

    await page.getByRole('radio', { name: '中 → 英' }).click();
    await expect.poll(() => lineTexts(page)).toEqual(['Hello worldHello world', 'Open the fileOpen the file', '保存EN:保存']);
    expect(named(calls, 'translate_text_segments').at(-1)!.args).toEqual({ sessionId: 's1', texts: ['保存'], targetLanguage: 'en' });

    await page.getByRole('button', { name: '复制译文' }).first().click();
    await expect.poll(() => named(calls, 'copy_text_to_clipboard').length).toBe(1);
    expect(named(calls, 'copy_text_to_clipboard')[0].args).toEqual({ text: 'Hello world' });
    await page.close();
  });

  it('says in words that the models are missing, and translates nothing', async () => {
    const native = new FakeNative();
    native.phase = 'missing';
    const { page, calls } = await openEditor(native);
    await expect.poll(() => page.getByTestId('translate-panel').textContent()).toContain('翻译模型尚未安装');
    expect(named(calls, 'translate_text_segments')).toEqual([]);
    await page.close();
  });
});
