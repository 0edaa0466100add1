// The settings page's card of the local OCR models against a fake native side: the status, an installation
// whose progress moves while the page asks, a failed installation in words, and a removal that pauses the
// automatic preparation.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

const TOTAL = 21_509_645;

class FakeNative {
  status = {
    phase: 'missing',
    installed: false,
    modelId: 'paddle-v5-mobile-20261007',
    downloadBytes: TOTAL,
    downloadedBytes: 0,
    diskBytes: 0,
    autoPreparePaused: false,
    failureReason: null as string | null,
  };
  polls = 0;
  installOutcome: 'ok' | 'fail' = 'fail';
  failureCode = 'local_ocr_download_failed';
  finishInstall: (() => void) | null = null;

  answer = (command: string): FakeAnswer | Promise<FakeAnswer> => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_local_ocr_status':
        this.polls += 1;
        return ok({ ...this.status });
      case 'install_local_ocr_models':
        this.status = { ...this.status, phase: 'downloading', downloadedBytes: 8_000_000 };
        return new Promise((resolve) => {
          this.finishInstall = () => {
            if (this.installOutcome === 'fail') {
              this.status = { ...this.status, phase: 'failed', failureReason: this.failureCode };
              resolve(refuse(this.failureCode));
            } else {
              this.status = { ...this.status, phase: 'ready', installed: true, diskBytes: TOTAL, failureReason: null };
              resolve(ok({ ...this.status }));
            }
          };
        });
      case 'remove_local_ocr_models':
        this.status = { ...this.status, phase: 'missing', installed: false, diskBytes: 0, autoPreparePaused: true };
        return ok({ ...this.status });
      default:
        return ok(null);
    }
  };
}

describe('the OCR models card', () => {
  it.each([
    ['nothing installed yet', { phase: 'missing', failureReason: null }, '本地识别模型 · 未安装', ['安装'], true],
    ['a download that failed', { phase: 'failed', failureReason: 'local_ocr_download_failed' }, '本地识别模型 · 出现问题', ['重新安装'], true],
    ['a build without download addresses', { phase: 'failed', failureReason: 'model_download_source_invalid' }, '本地识别模型 · 此版本不提供', [], false],
    ['installed', { phase: 'ready', installed: true, diskBytes: TOTAL, failureReason: null }, '本地识别模型 · 已就绪', ['删除'], true],
  ])('shows, for %s, its state and only buttons that can work', async (_what, status, title, buttons, autoPrepare) => {
    const native = new FakeNative();
    native.status = { ...native.status, ...status };
    const { page } = await harness.open('launcher', native.answer);
    const card = page.getByTestId('ocr-model-card');
    await expect.poll(() => card.textContent(), { timeout: 20000 }).toContain(title);
    expect(await card.getByRole('button').allTextContents()).toEqual(buttons);
    expect((await card.textContent())?.includes('启动时自动准备')).toBe(autoPrepare);
    if (!autoPrepare) {
      expect(await card.textContent()).toContain('使用系统自带的识别');
      expect(await card.getByRole('alert').count()).toBe(0);
    }
    await page.close();
  });

  it('installs with a progress bar, says why an installation failed, and removes with a question', async () => {
    const native = new FakeNative();
    const { page } = await harness.open('launcher', native.answer);
    const card = page.getByTestId('ocr-model-card');
    await expect.poll(() => card.textContent()).toContain('未安装');
    expect(await card.textContent()).toContain('20.5 MB');

    await card.getByRole('button', { name: '安装' }).click();
    await expect.poll(() => card.textContent()).toContain('7.6 MB / 20.5 MB');
    expect(await card.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('8000000');
    if (process.env.TAVOLET_OCR_CARD_SCREENSHOT) await card.screenshot({ path: `${process.env.TAVOLET_OCR_CARD_SCREENSHOT}-downloading.png` });
    native.finishInstall!();
    await expect.poll(() => card.textContent()).toContain('模型下载失败，请检查网络后重试。');
    expect(await card.getByRole('button', { name: '重新安装' }).isEnabled()).toBe(true);

    native.installOutcome = 'ok';
    // The new installation's own end, not the last one's: the click's call may reach the fake later.
    native.finishInstall = null;
    await card.getByRole('button', { name: '重新安装' }).click();
    await expect.poll(() => native.finishInstall !== null).toBe(true);
    native.finishInstall!();
    await expect.poll(() => card.textContent()).toContain('已就绪');
    if (process.env.TAVOLET_OCR_CARD_SCREENSHOT) await card.screenshot({ path: `${process.env.TAVOLET_OCR_CARD_SCREENSHOT}-ready.png` });

    await card.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await expect.poll(() => card.textContent()).toContain('未安装');
    expect(await card.textContent()).toContain('已暂停');
    await page.close();
  });

  it('turns to a plain statement, with no button left to try, once an installation finds no download address', async () => {
    const native = new FakeNative();
    native.failureCode = 'model_download_source_invalid';
    const { page } = await harness.open('launcher', native.answer);
    const card = page.getByTestId('ocr-model-card');
    await card.getByRole('button', { name: '安装' }).click({ timeout: 20000 });
    await expect.poll(() => native.finishInstall !== null).toBe(true);
    native.finishInstall!();
    const sentence = '这个版本不能下载本地识别模型，截图识别文字使用系统自带的识别。';
    await expect.poll(async () => ((await card.textContent()) ?? '').split(sentence).length - 1).toBe(1);
    expect(await card.getByRole('button').count()).toBe(0);
    expect(await card.getByRole('alert').count()).toBe(0);
    await page.close();
  });
});
