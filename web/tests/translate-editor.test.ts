// The capture editor's translation against a fake native side: the selection is recognised, each line's
// translation is shown beside it, the direction follows the text and can be switched, and missing models
// are said in words.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { overlayFrame, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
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
const SHOTS = process.env.TAVOLET_SHOTS;

class FakeNative {
  phase = 'ready';
  failureReason: string | null = null;
  recognised: Record<string, unknown> | null = null;
  clipboard: FakeAnswer = ok('Paste me in');
  translateRefusal: string | null = null;
  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'read_capture_clipboard_text':
        return this.clipboard;
      case 'translate_text':
        if (this.translateRefusal) return refuse(this.translateRefusal);
        return ok(args.targetLanguage === 'zh-Hans' ? `译:${args.text as string}` : `EN:${args.text as string}`);
      case 'get_capture_overlay_context':
      case 'get_capture_snapshot':
        return overlayFrame(command, context('selecting'), PNG);
      case 'complete_capture':
        return ok(context('editing', { initialSelection: { x: 50, y: 50, width: 300, height: 120 } }));
      case 'recognize_capture_text':
        if (this.recognised) return ok(this.recognised);
        return ok({
          text: LINES.join('\n'),
          lines: LINES.map((text, index) => ({ text, x: 4, y: 4 + index * 30, width: 200, height: 24 })),
          engine: 'paddle_v5',
          fallbackReason: null,
        });
      case 'get_local_translation_status':
        return ok({
          provider: 'Firefox 本地翻译',
          installed: this.phase === 'ready',
          downloadBytes: 75000000,
          diskBytes: 1,
          phase: this.phase,
          failureReason: this.failureReason,
        });
      case 'stage_capture_for_quick_ai':
        return refuse('ai_image_unsupported');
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

async function openEditor(native: FakeNative, feature = '翻译') {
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
  await page.getByRole('button', { name: feature, exact: true }).click();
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

  it('says, in a build that cannot download the models, what the settings say, and sends nowhere', async () => {
    const native = new FakeNative();
    native.phase = 'failed';
    native.failureReason = 'local_translation_model_source_invalid';
    const { page, calls } = await openEditor(native);
    const panel = page.getByTestId('translate-panel');
    await expect.poll(() => panel.textContent()).toContain('这个版本不能下载翻译模型，截图翻译暂不可用。');
    expect(await panel.textContent()).not.toContain('设置');
    expect(named(calls, 'translate_text_segments')).toEqual([]);
    await page.close();
  });
});

describe('the capture editor text panel', () => {
  it('offers the recognised text of the same selection when the AI service cannot read pictures', async () => {
    const native = new FakeNative();
    const { page, calls } = await openEditor(native, '问问 AI');
    const problem = page.locator('.capture-problem');
    await expect.poll(() => problem.textContent()).toContain('当前的 AI 服务不能读取图片');
    expect(named(calls, 'recognize_capture_text')).toEqual([]);
    await problem.getByRole('button', { name: '识别文字' }).click();
    const field = page.getByTestId('ocr-panel').getByRole('textbox', { name: '提取的文字' });
    await expect.poll(() => field.inputValue()).toBe(LINES.join('\n'));
    expect(await problem.count()).toBe(0);
    expect(named(calls, 'recognize_capture_text').length).toBe(1);
    await page.close();
  });


  it('takes pasted clipboard text into the editable text, copies it all and translates it', async () => {
    const native = new FakeNative();
    const { page, calls } = await openEditor(native, '识别文字');
    const panel = page.getByTestId('ocr-panel');
    const field = panel.getByRole('textbox', { name: '提取的文字' });
    await expect.poll(() => field.inputValue()).toBe(LINES.join('\n'));
    expect(await panel.textContent()).toContain('提取文字');
    // With the text in, Enter copies it all: "复制全部" has the focus.
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('复制全部');

    // The clipboard's text goes in where the caret is: here, in place of everything.
    await field.fill('');
    await panel.getByRole('button', { name: '粘贴' }).click();
    await expect.poll(() => field.inputValue()).toBe('Paste me in');
    expect(named(calls, 'read_capture_clipboard_text')[0].args).toEqual({ sessionId: 's1' });

    await field.press('End');
    await page.keyboard.type(' now');
    await panel.getByRole('button', { name: '复制全部' }).click();
    await expect.poll(() => named(calls, 'copy_text_to_clipboard').length).toBe(1);
    expect(named(calls, 'copy_text_to_clipboard')[0].args).toEqual({ text: 'Paste me in now' });
    await expect.poll(() => panel.getByRole('button', { name: '已复制' }).count()).toBe(1);

    await panel.getByRole('button', { name: '翻译', exact: true }).click();
    await expect.poll(() => page.getByTestId('text-translation').textContent()).toBe('译:Paste me in now');
    expect(named(calls, 'translate_text')[0].args).toEqual({ sessionId: 's1', text: 'Paste me in now', targetLanguage: 'zh-Hans' });
    await panel.getByRole('button', { name: '复制译文' }).click();
    await expect.poll(() => named(calls, 'copy_text_to_clipboard').length).toBe(2);
    expect(named(calls, 'copy_text_to_clipboard')[1].args).toEqual({ text: '译:Paste me in now' });

    // Chinese text goes the other way by itself.
    await field.fill('你好世界');
    await panel.getByRole('button', { name: '翻译', exact: true }).click();
    await expect.poll(() => page.getByTestId('text-translation').textContent()).toBe('EN:你好世界');
    if (SHOTS) {
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, 'text-panel.png') });
    }
    await page.close();
  });

  it('fills the field with one line per recognised line, no blank lines, and the Chinese colon', async () => {
    const native = new FakeNative();
    native.recognised = {
      text: '姓名: 张三\n\n电话：123\n\nTime: 10:30',
      lines: [
        { text: '姓名: 张三', x: 4, y: 4, width: 200, height: 24 },
        { text: '   ', x: 4, y: 34, width: 200, height: 24 },
        { text: '电话：123', x: 4, y: 64, width: 200, height: 24 },
        { text: 'Time: 10:30', x: 4, y: 94, width: 200, height: 24 },
      ],
      engine: 'paddle_v5',
      fallbackReason: null,
    };
    const { page } = await openEditor(native, '识别文字');
    const field = page.getByTestId('ocr-panel').getByRole('textbox', { name: '提取的文字' });
    await expect.poll(() => field.inputValue()).toBe('姓名：张三\n电话：123\nTime: 10:30');
    await page.close();
  });

  it('fits each line over the picture to its box, in width and in height', async () => {
    const native = new FakeNative();
    const boxes = [
      { text: 'A very long line read into a narrow box of the picture', x: 4, y: 4, width: 120, height: 24 },
      { text: '小字', x: 4, y: 40, width: 80, height: 9 },
      { text: 'Fits', x: 4, y: 60, width: 200, height: 30 },
    ];
    native.recognised = { text: '', lines: boxes, engine: 'paddle_v5', fallbackReason: null };
    const { page } = await openEditor(native, '识别文字');
    const spans = page.getByTestId('ocr-overlay').locator('.ocr-overlay-line');
    await expect.poll(() => spans.count()).toBe(3);
    const drawn = await spans.evaluateAll((nodes) =>
      nodes.map((node) => ({
        fits: node.scrollWidth <= node.clientWidth + 1,
        font: parseFloat(getComputedStyle(node).fontSize),
        height: node.clientHeight,
      })),
    );
    for (const [index, line] of drawn.entries()) {
      expect(line.fits, boxes[index].text).toBe(true);
      expect(line.font, boxes[index].text).toBeLessThanOrEqual(line.height);
    }
    // A line that fits keeps the size its height gives it.
    expect(drawn[2].font).toBeCloseTo(drawn[2].height * 0.8, 0);
    await page.close();
  });

  it('says why the clipboard could not be pasted, and a failed translation in words', async () => {
    const native = new FakeNative();
    const { page } = await openEditor(native, '识别文字');
    const panel = page.getByTestId('ocr-panel');
    const field = panel.getByRole('textbox', { name: '提取的文字' });
    await expect.poll(() => field.inputValue()).toBe(LINES.join('\n'));
    native.clipboard = refuse('clipboard_text_too_large');
    await panel.getByRole('button', { name: '粘贴' }).click();
    await expect.poll(() => panel.textContent()).toContain('剪贴板文字超过 20000 字，请分段粘贴');
    native.clipboard = refuse('clipboard_busy');
    await panel.getByRole('button', { name: '粘贴' }).click();
    await expect.poll(() => panel.textContent()).toContain('无法读取剪贴板文字，请重试或使用 Ctrl+V');
    expect(await field.inputValue()).toBe(LINES.join('\n'));

    native.translateRefusal = 'local_translation_task_failed';
    await panel.getByRole('button', { name: '翻译', exact: true }).click();
    await expect.poll(() => panel.textContent()).toContain('本地翻译操作没有完成，请稍后再试。');
    await page.close();
  });
});
