// The workbench frame: which page notices it applies, and the frame against a fake native side that presents
// pages as the native workbench does (each present stores the page with a new revision).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { acceptNotice } from '../src/shell/pages';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

describe('page notices', () => {
  it.each([
    ['a newer page', 3, { page: 'settings', revision: 4 }, { page: 'settings', revision: 4 }],
    ['a repeat of the same revision', 4, { page: 'tools', revision: 4 }, { page: 'tools', revision: 4 }],
    ['a late one', 5, { page: 'recorder', revision: 4 }, null],
    ['an unknown page', 0, { page: 'launcher', revision: 9 }, null],
    ['a page named by its log name', 0, { page: 'QuickAi', revision: 9 }, null],
    ['a revision that is not a whole number', 0, { page: 'tools', revision: 1.5 }, null],
    ['a missing revision', 0, { page: 'tools' }, null],
    ['no notice at all', 0, null, null],
  ])('%s', (_name, last, notice, expected) => {
    expect(acceptNotice(last, notice)).toEqual(expected);
  });
});

class FakeWorkbench {
  page = 'tools';
  revision = 0;
  update = false;
  captureRunning = false;
  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'start_capture':
        return this.captureRunning ? refuse('capture_already_active') : ok(null);
      case 'get_workbench_page':
        return ok({ page: this.page, revision: this.revision });
      case 'switch_workbench_page':
        if (this.update && args.page !== 'settings') return refuse('update_required');
        this.page = String(args.page);
        this.revision += 1;
        return ok({ page: this.page, revision: this.revision });
      case 'minimize_workbench':
      case 'toggle_workbench_maximize':
      case 'close_workbench':
      case 'exit_app':
      case 'show_pet_window_command':
        return ok(null);
      case 'hide_pet':
        return this.update ? refuse('update_required') : ok(null);
      case 'get_voice_status':
        return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
      case 'list_tools':
      case 'get_navigation_orders':
        return ok([]);
      case 'get_launcher_onboarding_state':
        return ok({ completed: true, selectedToolIds: [] });
      case 'get_navigation_snapshot':
        return ok({ namespace: 'guest', generation: 0, signedIn: false, userId: null, records: [], categories: [], total: 0, page: 1, pageSize: 100, revision: 0, initialized: true, cleanupNotice: false, source: 'local' });
      default:
        return refuse('not_in_this_test');
    }
  };
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);

describe('the workbench frame', () => {
  it('opens on the presented page and follows notices by revision', async () => {
    const native = new FakeWorkbench();
    native.page = 'health';
    native.revision = 7;
    const { page } = await harness.open('launcher', native.answer);
    await page.getByRole('heading', { name: '健康提醒' }).waitFor();
    expect(await page.getByRole('tab', { selected: true }).textContent()).toBe('健康提醒');
    // Eight pages in their order.
    expect(await page.getByRole('tab').allTextContents()).toEqual([
      '工具', '快捷 AI', '会议录音', '设置', '导入音频', '语音结果', '健康提醒', '文件转换',
    ]);
    await emit(page, 'workbench://page', { page: 'recorder', revision: 8 });
    await page.getByRole('heading', { name: '会议录音' }).waitFor();
    // A notice that arrives late is dropped.
    await emit(page, 'workbench://page', { page: 'tools', revision: 6 });
    await emit(page, 'workbench://page', { page: 'conversion', revision: 8 });
    await page.getByRole('heading', { name: '文件转换' }).waitFor();
    expect(await page.locator('.wb-body').getAttribute('data-page')).toBe('conversion');
    await page.close();
  });

  it('asks the native side to present a page chosen in the rail', async () => {
    const native = new FakeWorkbench();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('heading', { name: '工具', exact: true }).waitFor();
    await page.getByRole('heading', { name: 'AI 网站' }).waitFor();
    await page.getByRole('tab', { name: '导入音频' }).click();
    await page.getByRole('heading', { name: '导入音频' }).waitFor();
    expect(calls.filter((c) => c.command === 'switch_workbench_page').map((c) => c.args)).toEqual([{ page: 'audio_import' }]);
    await page.close();
  });

  it('uses the window controls, and closes the program instead while an update is enforced', async () => {
    const native = new FakeWorkbench();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('heading', { name: '工具', exact: true }).waitFor();
    await page.getByRole('button', { name: '最小化' }).click();
    await page.getByRole('button', { name: '最大化' }).click();
    await page.getByRole('button', { name: '关闭' }).click();
    native.update = true;
    await emit(page, 'updater://required', null);
    await page.getByRole('button', { name: '退出', exact: true }).click();
    await page.getByRole('tab', { name: '快捷 AI' }).click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toContain('必需的更新');
    const watched = new Set(['minimize_workbench', 'toggle_workbench_maximize', 'close_workbench', 'exit_app', 'switch_workbench_page']);
    const controls = calls.map((c) => c.command).filter((c) => watched.has(c));
    expect(controls).toEqual(['minimize_workbench', 'toggle_workbench_maximize', 'close_workbench', 'exit_app', 'switch_workbench_page']);
    await page.close();
  });
  it('hides the pet from the header, and says why when it cannot', async () => {
    const native = new FakeWorkbench();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('heading', { name: '工具', exact: true }).waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: '隐藏桌宠' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'hide_pet').length, { timeout: 20000 }).toBe(1);
    native.update = true;
    await page.getByRole('button', { name: '隐藏桌宠' }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('正在安装必需的更新');
    await page.close();
  });

  it("brings a hidden pet back and quits the program after asking in the kit's own dialog", async () => {
    const native = new FakeWorkbench();
    const { page, calls } = await harness.open('launcher', native.answer);
    const systemDialogs: string[] = [];
    page.on('dialog', (dialog) => {
      systemDialogs.push(dialog.message());
      void dialog.dismiss();
    });
    await page.getByRole('heading', { name: '工具', exact: true }).waitFor();
    await page.getByRole('button', { name: '显示桌宠' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'show_pet_window_command').length, { timeout: 20000 }).toBe(1);

    const dialog = page.getByRole('dialog');
    await page.getByRole('button', { name: '退出 Tavolet' }).click();
    await dialog.waitFor();
    expect(await dialog.getByRole('heading').textContent()).toBe('退出 Tavolet？');
    // Quitting is not one Enter away.
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent), { timeout: 20000 }).toBe('取消');
    await dialog.getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'hidden' });
    expect(calls.some((c) => c.command === 'exit_app')).toBe(false);

    await page.getByRole('button', { name: '退出 Tavolet' }).click();
    await dialog.getByRole('button', { name: '退出' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'exit_app').length, { timeout: 20000 }).toBe(1);
    expect(systemDialogs).toEqual([]);
    await page.close();
  });

  // Escape anywhere closes the workbench as its close control does, unless something open takes it first.
  type Opened = 'nothing' | 'the exit dialog' | 'an input method composing' | 'a required update';
  it.each<[string, Opened, boolean]>([
    ['tools', 'nothing', true],
    ['health', 'nothing', true],
    ['conversion', 'nothing', true],
    ['recorder', 'nothing', true],
    ['tools', 'the exit dialog', false],
    ['tools', 'an input method composing', false],
    ['tools', 'a required update', false],
  ])('on the %s page with %s open, Escape closes it: %s', async (presented, opened, closes) => {
    const native = new FakeWorkbench();
    native.page = presented;
    native.revision = 1;
    const { page, calls } = await harness.open('launcher', native.answer);
    await expect.poll(() => page.locator('.wb-body').getAttribute('data-page'), { timeout: 20000 }).toBe(presented);
    await page.locator('.wb-body').click({ position: { x: 5, y: 5 } });
    const dialog = page.getByRole('dialog');
    if (opened === 'the exit dialog') {
      await page.getByRole('button', { name: '退出 Tavolet' }).click();
      await dialog.waitFor();
    }
    if (opened === 'a required update') {
      native.update = true;
      await emit(page, 'updater://required', null);
      await page.getByRole('button', { name: '退出', exact: true }).waitFor();
    }
    if (opened === 'an input method composing')
      await page.evaluate(() =>
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', keyCode: 229, isComposing: true, bubbles: true })),
      );
    else await page.keyboard.press('Escape');
    if (closes) {
      await expect.poll(() => calls.filter((c) => c.command === 'close_workbench').length, { timeout: 20000 }).toBe(1);
    } else {
      // The dialog took it: it is gone, the workbench stays.
      if (opened === 'the exit dialog') await dialog.waitFor({ state: 'hidden' });
      // A control used after it reaches the native side after any close the Escape would have asked for.
      await page.getByRole('button', { name: '最小化' }).click();
      await expect.poll(() => calls.some((c) => c.command === 'minimize_workbench'), { timeout: 20000 }).toBe(true);
      expect(calls.filter((c) => c.command === 'close_workbench' || c.command === 'exit_app')).toEqual([]);
    }
    await page.close();
  });
});
