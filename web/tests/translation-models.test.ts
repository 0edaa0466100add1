// The settings page's local translation card against a fake native side that prepares and removes the
// models as the worker does.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

type Status = { provider: string; installed: boolean; downloadBytes: number; diskBytes: number; phase: string; failureReason?: string | null };

class FakeNative {
  status: Status = { provider: 'Firefox 本地翻译', installed: false, downloadBytes: 75_000_000, diskBytes: 0, phase: 'missing' };
  installAnswer: 'ok' | string = 'ok';
  // Resolved by the test: the installation runs until then.
  release: (() => void) | null = null;

  answer = (command: string): FakeAnswer | Promise<FakeAnswer> => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_local_translation_status':
        return ok(this.status);
      case 'install_local_translation_models':
        this.status = { ...this.status, phase: 'preparing', installed: false };
        return new Promise((resolve) => {
          this.release = () => {
            if (this.installAnswer !== 'ok') {
              this.status = { ...this.status, phase: 'failed', diskBytes: 1_200_000, failureReason: this.installAnswer };
              resolve(refuse(this.installAnswer));
              return;
            }
            this.status = { ...this.status, phase: 'ready', installed: true, diskBytes: 68_500_000 };
            resolve(ok(this.status));
          };
        });
      case 'remove_local_translation_models':
        this.status = { ...this.status, phase: 'missing', installed: false, diskBytes: 0 };
        return ok(this.status);
      default:
        return ok(null);
    }
  };
}

describe('the local translation card', () => {
  it('downloads the models with a bar while they are prepared, then removes them', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    const card = page.getByTestId('translation-model-card');
    await expect.poll(() => card.textContent(), { timeout: 20000 }).toContain('英中离线翻译 · 未安装');
    expect(await card.textContent()).toContain('下载约 75 MB');

    await card.getByRole('button', { name: '下载' }).click();
    await expect.poll(() => card.getByRole('progressbar').count()).toBe(1);
    expect(await card.getByRole('button', { name: '下载中…' }).isDisabled()).toBe(true);
    native.release?.();
    await expect.poll(() => card.textContent()).toContain('本地翻译已就绪');
    expect(await card.textContent()).toContain('已安装，占用 69 MB');
    expect(await card.getByRole('progressbar').count()).toBe(0);

    await card.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await expect.poll(() => card.textContent()).toContain('本地模型已删除');
    expect(calls.filter((call) => call.command === 'remove_local_translation_models')).toHaveLength(1);
    await page.close();
  });

  it('says why an installation failed in words', async () => {
    const native = new FakeNative();
    native.installAnswer = 'local_translation_download_failed';
    const { page } = await harness.open('launcher', native.answer);
    const card = page.getByTestId('translation-model-card');
    await card.getByRole('button', { name: '下载' }).click({ timeout: 20000 });
    await expect.poll(() => native.release !== null).toBe(true);
    native.release?.();
    await expect.poll(() => card.getByRole('alert').textContent()).toContain('模型下载失败，请检查网络后重试');
    await expect.poll(() => card.textContent()).toContain('英中离线翻译 · 准备失败');
    expect(await card.textContent()).toContain('已保留 1.2 MB');
    // What a failed download left on disk can be removed.
    await card.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await expect.poll(() => card.textContent()).toContain('本地模型已删除');
    expect(await card.getByRole('button', { name: '删除' }).count()).toBe(0);
    await page.close();
  });

  it('says that this build has no download address instead of blaming the network', async () => {
    const native = new FakeNative();
    native.installAnswer = 'local_translation_model_source_invalid';
    const { page } = await harness.open('launcher', native.answer);
    const card = page.getByTestId('translation-model-card');
    await card.getByRole('button', { name: '下载' }).click({ timeout: 20000 });
    await expect.poll(() => native.release !== null).toBe(true);
    native.release?.();
    await expect.poll(() => card.textContent()).toContain('这个版本不能下载翻译模型');
    expect(await card.textContent()).not.toContain('检查网络');
    expect(await card.getByRole('alert').count()).toBe(0);
    await page.close();
  });

  it.each([
    ['nothing installed yet', { phase: 'missing', failureReason: null }, '英中离线翻译 · 未安装', ['下载']],
    ['a download that failed', { phase: 'failed', failureReason: 'local_translation_download_failed' }, '英中离线翻译 · 准备失败', ['重新下载']],
    ['a build without download addresses', { phase: 'failed', failureReason: 'local_translation_model_source_invalid' }, '英中离线翻译 · 此版本不提供', []],
    ['installed', { phase: 'ready', installed: true, diskBytes: 68_500_000, failureReason: null }, '英中离线翻译 · 已就绪', ['删除']],
  ])('shows, for %s, its own title and only buttons that can work', async (_what, status, title, buttons) => {
    const native = new FakeNative();
    native.status = { ...native.status, ...status };
    const { page } = await harness.open('launcher', native.answer);
    const card = page.getByTestId('translation-model-card');
    await expect.poll(() => card.textContent(), { timeout: 20000 }).toContain(title);
    expect(await card.getByRole('button').allTextContents()).toEqual(buttons);
    expect(await card.getByRole('alert').count()).toBe(0);
    expect(await card.textContent(), "another program's brand is never shown").not.toContain('Firefox');
    await page.close();
  });
});
