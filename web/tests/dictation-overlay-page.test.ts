// The dictation bar in Debian's Chromium at the overlay window's 168 x 48: every problem it can show fits
// whole in the space left beside its buttons, with the full sentence as the tooltip; and 重试 after an empty
// transcript retries the same session.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { expectThemeFollowed, THEME_QUERY } from './theme-check';

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);

const status = (phase: string, errorCode: string | null = null) => ({ sessionId: 4, generation: 4, phase, stopRequested: false, errorCode });

// Codes of every family the bar words, and the longest short forms among them.
const CODES = [
  'voice_local_model_not_installed',
  'voice_provider_not_configured',
  'voice_account_service_unavailable',
  'voice_provider_model_invalid',
  'voice_provider_connect_failed',
  'voice_provider_credential_missing',
  'voice_provider_auth_failed',
  'voice_audio_session_too_long',
  'voice_audio_write_failed',
  'voice_audio_invalid',
  'voice_target_sensitive',
  'voice_target_pick_required',
  'ai_provider_not_configured',
  'voice_status_emit_failed:closed',
  'NotAllowedError: Permission denied',
  'OverconstrainedError: no device',
];

async function open(answer: (command: string) => FakeAnswer) {
  return harness.open('voice-overlay', answer, 'index.html', undefined, (page) => page.setViewportSize({ width: 168, height: 48 }));
}

describe('the dictation bar', () => {
  it.each([false, true])('fits every problem whole beside its buttons (with 重试: %s)', async (retryable) => {
    const { page } = await open((command) => (command === 'get_voice_status' ? ok(status('recognizing')) : ok(null)));
    await page.getByText('识别中…').waitFor();
    for (const code of CODES) {
      await emit(page, 'voice://status', status(retryable ? 'failed' : 'recognizing', retryable ? code : null));
      if (!retryable) continue;
      const line = page.locator('.dictation-problem');
      await line.waitFor();
      const fit = await line.evaluate((element) => ({
        inside: element.scrollWidth <= element.clientWidth,
        right: element.getBoundingClientRect().right,
        buttons: Math.min(...[...document.querySelectorAll('.dictation-bar button')].map((b) => b.getBoundingClientRect().left)),
      }));
      expect(fit.inside, code).toBe(true);
      expect(fit.right, code).toBeLessThanOrEqual(fit.buttons);
      expect(await page.locator('.dictation-bar').getAttribute('title'), code).toBeTruthy();
    }
    if (!retryable) expect(await page.locator('.dictation-text').textContent()).toBe('识别中…');
    await page.close();
  });

  it('sends the user to the voice settings when no engine can recognise, and closes the bar', async () => {
    const { page, calls } = await open((command) =>
      command === 'get_voice_status' ? ok(status('failed', 'voice_local_model_not_installed')) : ok(null),
    );
    await page.getByRole('button', { name: '去设置' }).waitFor();
    expect(await page.getByRole('button', { name: '重试' }).count()).toBe(0);
    expect(await page.locator('.dictation-problem').textContent()).toBe('未装本机模型');
    // Beside 去设置 and 取消 the sentence is whole, on a second line if it must be, never cut.
    const whole = await page.locator('.dictation-problem').evaluate((element) => ({
      wide: element.scrollWidth <= element.clientWidth,
      tall: element.scrollHeight <= element.clientHeight + 1,
      inBar: element.getBoundingClientRect().bottom <= window.innerHeight,
    }));
    expect(whole).toEqual({ wide: true, tall: true, inBar: true });
    await page.getByRole('button', { name: '去设置' }).click();
    await expect
      .poll(() => calls.filter((c) => c.command === 'open_settings' || c.command === 'cancel_voice_input').map((c) => [c.command, c.args]), {
        timeout: 20000,
      })
      .toEqual([
        ['open_settings', { section: 'voice' }],
        ['cancel_voice_input', { token: { sessionId: 4, generation: 4 } }],
      ]);
    // A failure that trying again can mend keeps 重试.
    await emit(page, 'voice://status', status('failed', 'voice_provider_timeout'));
    await page.getByRole('button', { name: '重试' }).waitFor();
    expect(await page.getByRole('button', { name: '去设置' }).count()).toBe(0);
    await page.close();
  });

  it('says why a shortcut paste failed with no control that would drop the waiting result', async () => {
    const { page } = await open((command) => (command === 'get_voice_status' ? ok(status('previewing')) : ok(null)));
    await page.getByText('结果在工作台').waitFor();
    await emit(page, 'voice://status', status('previewing', 'voice_target_pick_required'));
    await page.locator('.dictation-problem').waitFor();
    expect(await page.locator('.dictation-problem').textContent()).toBe('先点输入位置');
    expect(await page.locator('.dictation-bar').getAttribute('title')).toBe('请点一下要输入的位置，再按一次快捷键。');
    expect(await page.locator('.dictation-bar button').count()).toBe(0);
    await page.close();
  });

  it('follows the theme the native side hands it while it is shown', async () => {
    const { page } = await open((command) => {
      if (command === THEME_QUERY) return ok('light');
      return command === 'get_voice_status' ? ok(status('recognizing')) : ok(null);
    });
    await page.getByText('识别中…').waitFor();
    await expectThemeFollowed(page, '.dictation-bar');
    await page.close();
  });

  it('offers 重试 after an empty transcript and retries the same session', async () => {
    const answers = (command: string): FakeAnswer => {
      if (command === 'get_voice_status') return ok(status('preparing'));
      if (command === 'complete_voice_capture') return refuse('voice_transcript_empty');
      return ok(null);
    };
    const { page, calls } = await open(answers);
    // The page records as soon as it sees the session preparing; the stop ends it and hands it over.
    await expect.poll(() => calls.some((c) => c.command === 'begin_voice_audio'), { timeout: 20000 }).toBe(true);
    await emit(page, 'voice://status', { ...status('recording'), stopRequested: true });
    await page.getByRole('button', { name: '重试' }).waitFor();
    expect(await page.locator('.dictation-problem').textContent()).toBe('没有听清');
    await page.getByRole('button', { name: '重试' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'retry_voice_recognition').map((c) => c.args), { timeout: 20000 }).toEqual([
      { token: { sessionId: 4, generation: 4 } },
    ]);
    await page.close();
  });
});
