// The settings page's update section against a fake native side holding an updater status, with the
// updater's events sent as the native side sends them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { sizeText } from '../src/updater/messages';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const offer = (version: string, extra: Record<string, unknown> = {}) => ({
  downloadBytes: 1_258_291,
  version,
  notes: '修复了截图的问题\n<b>不是标记</b>',
  enforcement: 'optional',
  ...extra,
});

class FakeUpdater {
  status: Record<string, unknown> = { available: true, checked: false, currentVersion: '0.2.18', pending: null, enforced: false };
  checkAnswers: Array<FakeAnswer | Promise<FakeAnswer>> = [];
  installAnswers: Array<FakeAnswer | Promise<FakeAnswer>> = [];
  channel = -1;
  page = 'settings';
  answer = (command: string, args?: Record<string, unknown>): FakeAnswer | Promise<FakeAnswer> => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: this.page, revision: 1 });
      case 'get_update_status':
        return ok(this.status);
      case 'check_for_update':
        return this.checkAnswers.shift() ?? ok(null);
      case 'install_update':
        this.channel = Number(args?.onProgress);
        return this.installAnswers.shift() ?? refuse('update_check_required');
      case 'switch_workbench_page':
        return ok({ page: 'settings', revision: 2 });
      default:
        return refuse('not_in_this_test');
    }
  };
}

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);
const progress = (page: Page, channel: number, message: unknown) =>
  page.evaluate(([id, text]) => window.__TAVOLET_IPC__!.channel(id as number, text), [channel, JSON.stringify(message)] as const);
const downloading = (downloadedBytes: number, totalBytes: number | null) => ({ event: 'downloading', data: { downloadedBytes, totalBytes } });
const section = (page: Page) => page.locator('section.update-section');
const stateText = (page: Page) => section(page).getByRole('status').textContent();
const checkButton = (page: Page) => section(page).getByRole('button', { name: '检查更新' });
const installButton = (page: Page) => section(page).getByRole('button', { name: '安装更新' });
const progressText = (page: Page) => section(page).locator('[data-field="progress"]').textContent();
function consoleLines(page: Page): string[] {
  const lines: string[] = [];
  page.on('console', (message) => {
    if (message.text().startsWith('[Updater]')) lines.push(message.text());
  });
  return lines;
}

describe('the sizes of an offer', () => {
  it.each([
    [null, '大小未知'],
    [512, '1 KB'],
    [204_800, '200 KB'],
    [1_258_291, '1.2 MB'],
  ])('%s bytes read %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe('the update section', () => {
  it('shows an updater that is not configured and offers no check', async () => {
    const native = new FakeUpdater();
    native.status = { ...native.status, available: false };
    const { page, calls } = await harness.open('launcher', native.answer);
    await expect.poll(() => stateText(page)).toContain('更新服务未配置');
    expect(await section(page).locator('[data-field="currentVersion"]').textContent()).toBe('0.2.18');
    expect(await checkButton(page).isDisabled()).toBe(true);
    expect(calls.some((c) => c.command === 'check_for_update')).toBe(false);
    await page.close();
  });

  it('checks once while checking, then shows the offer as text or that the version is current', async () => {
    const native = new FakeUpdater();
    let answer: (reply: FakeAnswer) => void = () => undefined;
    native.checkAnswers.push(new Promise<FakeAnswer>((done) => (answer = done)));
    const { page, calls } = await harness.open('launcher', native.answer);
    const lines = consoleLines(page);
    await expect.poll(() => stateText(page)).toBe('尚未检查更新。');
    await checkButton(page).click();
    await expect.poll(() => stateText(page)).toBe('正在检查更新…');
    expect(await checkButton(page).isDisabled()).toBe(true);
    await checkButton(page).click({ force: true });
    answer(ok(offer('0.2.19')));
    await expect.poll(() => stateText(page)).toBe('发现新版本 0.2.19');
    expect(calls.filter((c) => c.command === 'check_for_update')).toHaveLength(1);
    expect(await section(page).locator('[data-field="version"]').textContent()).toBe('0.2.19');
    expect(await section(page).locator('[data-field="size"]').textContent()).toBe('1.2 MB');
    expect(await section(page).locator('.update-offer-notes').textContent()).toBe('修复了截图的问题\n<b>不是标记</b>');
    expect(await section(page).locator('.update-offer-notes b').count()).toBe(0);
    expect(lines).toEqual(['[Updater][Info] 检查完成;update:available']);

    native.checkAnswers.push(ok(null));
    await checkButton(page).click();
    await expect.poll(() => stateText(page)).toBe('已是最新版本。');
    expect(await section(page).locator('.update-offer').count()).toBe(0);
    await expect.poll(() => lines.at(-1)).toBe('[Updater][Info] 检查完成;update:current');
    await page.close();
  });

  it('says in words why a check failed', async () => {
    const native = new FakeUpdater();
    native.checkAnswers.push(refuse('update_busy'), refuse('update_layers_check_failed'), refuse('settings_window_required'));
    const { page } = await harness.open('launcher', native.answer);
    const lines = consoleLines(page);
    await checkButton(page).waitFor();
    for (const text of ['更新操作正在进行，请稍候', '更新失败，请重试', '更新失败，请重试']) {
      await checkButton(page).click();
      await expect.poll(() => section(page).getByRole('alert').textContent()).toBe(text);
      await expect.poll(() => checkButton(page).isDisabled()).toBe(false);
    }
    expect(lines).toEqual(['[Updater][Error] 检查失败', '[Updater][Error] 检查失败', '[Updater][Error] 检查失败']);
    await page.close();
  });

  it('follows the updater events: a checked status, a required update and its release', async () => {
    const native = new FakeUpdater();
    const { page } = await harness.open('launcher', native.answer);
    await expect.poll(() => stateText(page)).toBe('尚未检查更新。');
    await emit(page, 'updater://checked', { ...native.status, checked: true, pending: offer('0.2.19', { downloadBytes: null }) });
    await expect.poll(() => section(page).locator('[data-field="size"]').textContent()).toBe('大小未知');

    const close = page.locator('.wb-header').getByRole('button', { name: '退出', exact: true });
    await emit(page, 'updater://required', offer('0.2.19', { enforcement: 'urgent' }));
    await close.waitFor();
    await expect.poll(() => section(page).locator('.update-offer-kind').textContent()).toContain('必需的更新');
    await emit(page, 'updater://released', null);
    await page.locator('.wb-header').getByRole('button', { name: '关闭', exact: true }).waitFor();
    expect(await close.count()).toBe(0);

    // A check that finds nothing ends the required state too.
    await emit(page, 'updater://required', offer('0.2.19', { enforcement: 'urgent' }));
    await close.waitFor();
    native.checkAnswers.push(ok(null));
    await checkButton(page).click();
    await page.locator('.wb-header').getByRole('button', { name: '关闭', exact: true }).waitFor();
    await page.close();
  });

  it('puts a dot on the settings tab after a notice until the settings page is shown', async () => {
    const native = new FakeUpdater();
    native.page = 'tools';
    const { page } = await harness.open('launcher', native.answer);
    const settingsTab = page.getByRole('tab', { name: '设置' });
    await settingsTab.waitFor();
    expect(await settingsTab.locator('.ui-tab-dot').count()).toBe(0);
    await emit(page, 'updater://notice', offer('0.3.0'));
    await settingsTab.locator('.ui-tab-dot').waitFor();
    await settingsTab.click();
    await expect.poll(() => stateText(page)).toBe('尚未检查更新。');
    await expect.poll(() => settingsTab.locator('.ui-tab-dot').count()).toBe(0);
    await page.close();
  });

  it('installs after a fresh check, with the percentage of the download and then the installing state', async () => {
    const native = new FakeUpdater();
    native.status = { ...native.status, checked: true, pending: offer('0.2.19') };
    let answer: (reply: FakeAnswer) => void = () => undefined;
    native.checkAnswers.push(ok(offer('0.2.19')));
    native.installAnswers.push(new Promise<FakeAnswer>((done) => (answer = done)));
    const { page, calls } = await harness.open('launcher', native.answer);
    const lines = consoleLines(page);
    await installButton(page).click();
    await expect.poll(() => native.channel).toBeGreaterThan(0);
    const order = calls.map((c) => c.command).filter((c) => c === 'check_for_update' || c === 'install_update');
    expect(order).toEqual(['check_for_update', 'install_update']);
    expect(await checkButton(page).isDisabled()).toBe(true);
    expect(await installButton(page).isDisabled()).toBe(true);
    await expect.poll(() => progressText(page)).toBe('正在下载更新…');

    for (const [message, text] of [
      [downloading(0, null), '正在下载更新…'],
      [downloading(10, 0), '正在下载更新…'],
      [downloading(1, 3), '正在下载更新 33%'],
      [downloading(2, 3), '正在下载更新 66%'],
      [downloading(900, 800), '正在下载更新 100%'],
      [{ event: 'somethingElse', data: 5 }, '正在下载更新 100%'],
    ] as const) {
      await progress(page, native.channel, message);
      await expect.poll(() => progressText(page)).toBe(text);
    }
    await progress(page, native.channel, downloading(1, 3));
    await expect.poll(() => progressText(page)).toBe('正在下载更新 33%');
    expect(await section(page).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('33');
    await progress(page, native.channel, { event: 'installing' });
    await expect.poll(() => progressText(page)).toBe('正在安装更新…');
    expect(await installButton(page).isDisabled()).toBe(true);
    answer(ok(null));
    expect(lines).toEqual(['[Updater][Info] 开始安装;version:0.2.19']);
    await page.close();
  });

  it('says in words why an installation failed and lets it be tried again', async () => {
    const native = new FakeUpdater();
    native.status = { ...native.status, checked: true, pending: offer('0.2.19') };
    const cases: Array<[string, string]> = [
      ['update_recording_active', '请先结束会议录音或转写，再安装更新'],
      ['update_capture_active', '请先结束截图编辑，再安装更新'],
      ['update_voice_active', '请先结束语音输入，再安装更新'],
      ['update_ai_active', '请等当前回答完成，再安装更新'],
      ['update_conversion_active', '请先结束文件转换或组件准备，再安装更新'],
      ['update_busy', '更新操作正在进行，请稍候'],
      ['update_helper_start_failed', '更新失败，请重试'],
    ];
    for (const [code] of cases) {
      native.checkAnswers.push(ok(offer('0.2.19')));
      native.installAnswers.push(refuse(code));
    }
    const { page } = await harness.open('launcher', native.answer);
    for (const [, text] of cases) {
      await installButton(page).click();
      await expect.poll(() => section(page).getByRole('alert').textContent()).toBe(text);
      await expect.poll(() => installButton(page).isDisabled()).toBe(false);
      expect(await section(page).locator('.update-progress').count()).toBe(0);
    }
    // A check that finds nothing any more installs nothing.
    native.checkAnswers.push(ok(null));
    await installButton(page).click();
    await expect.poll(() => stateText(page)).toBe('已是最新版本。');
    await page.close();
  });
});
