// The workbench's voice result page against a fake native side that keeps one preview as the recognition
// job leaves it: the page shows the waiting text with why it waits, pastes the edited text, copies it,
// retries and closes, and says every refusal in words. With TAVOLET_SHOTS set, the page is also saved as a
// picture there.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const SHOTS = process.env.TAVOLET_SHOTS;
if (SHOTS) mkdirSync(SHOTS, { recursive: true });

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);

interface Preview {
  sessionId: number;
  generation: number;
  text: string;
  errorCode: string | null;
  rawText: string | null;
  engine: string;
}

class FakeNative {
  preview: Preview | null = {
    sessionId: 3,
    generation: 7,
    text: '明天下午三点开会。',
    errorCode: 'voice_target_changed',
    rawText: '嗯 明天下午三点 开会',
    engine: 'self_hosted',
  };
  injectAnswer: 'pasted' | 'refused' | 'pick' = 'pasted';
  copied: string[] = [];

  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'voice_result', revision: 1 });
      case 'get_voice_preview':
        return this.preview ? ok(this.preview) : refuse('voice_preview_not_available');
      case 'inject_voice_preview': {
        if (!this.preview) return refuse('voice_preview_not_available');
        const text = String(args.text);
        if (!text.trim()) return refuse('voice_preview_empty');
        if (this.injectAnswer === 'pick') {
          this.preview = { ...this.preview, text, errorCode: 'voice_target_pick_required' };
          return refuse('voice_target_pick_required');
        }
        if (this.injectAnswer === 'refused') {
          this.preview = { ...this.preview, text, errorCode: 'voice_input_rejected' };
          return ok({ sessionId: 3, generation: 7, phase: 'previewing', stopRequested: false, errorCode: null });
        }
        this.preview = null;
        return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
      }
      case 'copy_voice_result': {
        const text = String(args.text);
        if (new TextEncoder().encode(text).length > 1048576) return refuse('voice_preview_too_large');
        this.copied.push(text);
        return ok(null);
      }
      case 'close_voice_preview':
        this.preview = null;
        return ok(null);
      case 'retry_voice_recognition':
        this.preview = null;
        return ok({ sessionId: 3, generation: 7, phase: 'previewing', stopRequested: false, errorCode: null });
      default:
        return refuse('unknown_command');
    }
  };
}

describe('the voice result page', () => {
  it('shows the waiting text, why it waits, its engine and the transcript it came from', async () => {
    const native = new FakeNative();
    const { page } = await harness.open('launcher', native.answer);
    await page.locator('.voice-result textarea').waitFor();
    expect(await page.locator('.voice-result textarea').inputValue()).toBe('明天下午三点开会。');
    expect(await page.locator('.voice-result .ui-problem').textContent()).toBe('输入位置已经换了，文字没有自动粘贴。');
    expect(await page.locator('.voice-result-engine').textContent()).toBe('自建服务');
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'voice-result.png') });
    await page.getByRole('button', { name: '查看识别原文' }).click();
    expect(await page.locator('.voice-result-raw-text').textContent()).toBe('嗯 明天下午三点 开会');
    await page.close();
  });

  it.each([
    ['ai_provider_not_configured', '还没有设置 AI 服务，文字没能润色，所以没有自动粘贴。'],
    ['client_account_unconfigured', '还没有设置 AI 服务，文字没能润色，所以没有自动粘贴。'],
    ['ai_network_failed', '润色没有完成，所以文字没有自动粘贴。'],
  ])('says in words why a text that could not be polished (%s) was not pasted', async (code, words) => {
    const native = new FakeNative();
    native.preview = { ...native.preview!, errorCode: code };
    const { page } = await harness.open('launcher', native.answer);
    await expect.poll(() => page.locator('.voice-result .ui-problem').textContent(), { timeout: 20000 }).toContain(words);
    expect(await page.locator('.voice-result .ui-problem').textContent()).not.toContain(code);
    await page.close();
  });

  it('pastes the edited text, and a refused paste keeps it with the reason', async () => {
    const native = new FakeNative();
    native.injectAnswer = 'refused';
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.locator('.voice-result textarea').fill('后天上午开会。');
    await page.getByRole('button', { name: '粘贴到应用' }).click();
    await page.getByText('按键还被按着，或输入位置没有接收粘贴，文字没有自动粘贴。').waitFor();
    expect(calls.find((c) => c.command === 'inject_voice_preview')?.args).toEqual({
      token: { sessionId: 3, generation: 7 },
      text: '后天上午开会。',
    });
    expect(await page.locator('.voice-result textarea').inputValue()).toBe('后天上午开会。');

    native.injectAnswer = 'pick';
    await page.getByRole('button', { name: '粘贴到应用' }).click();
    await page.getByText('请先点一下要输入文字的地方，再按一次语音快捷键。').waitFor();

    native.injectAnswer = 'pasted';
    await page.getByRole('button', { name: '粘贴到应用' }).click();
    await page.getByText('没有等待处理的语音结果').waitFor();
    await page.close();
  });

  it('copies through the native side, says so, and refuses a blank text', async () => {
    const native = new FakeNative();
    const { page } = await harness.open('launcher', native.answer);
    await page.getByRole('button', { name: '复制' }).click();
    await page.getByRole('button', { name: '已复制' }).waitFor();
    expect(native.copied).toEqual(['明天下午三点开会。']);
    await page.locator('.voice-result textarea').fill('   ');
    expect(await page.getByRole('button', { name: '粘贴到应用' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: '复制' }).isDisabled()).toBe(true);
    await page.close();
  });

  it('treats no result as empty, and loads a result the native side announces', async () => {
    const native = new FakeNative();
    const waiting = native.preview;
    native.preview = null;
    const { page } = await harness.open('launcher', native.answer);
    await page.getByText('没有等待处理的语音结果').waitFor();
    expect(await page.locator('.ui-problem').count()).toBe(0);
    native.preview = { ...waiting!, errorCode: null, rawText: null, text: 'send the report today' };
    await emit(page, 'voice://preview-ready', null);
    await page.locator('.voice-result textarea').waitFor();
    expect(await page.locator('.voice-result textarea').inputValue()).toBe('send the report today');
    expect(await page.locator('.voice-result .ui-problem').count()).toBe(0);
    await page.getByRole('button', { name: '关闭结果' }).click();
    await page.getByText('没有等待处理的语音结果').waitFor();
    await page.close();
  });
});
