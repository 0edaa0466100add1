// The health page of the workbench and the reminder card, against a fake native side that keeps a health
// state as the native commands do (every change answers the whole status with a new revision).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { clock, intervalChip, intervalLabel } from '../src/health/messages';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { expectThemeFollowed, surfaceShade, THEME_QUERY } from './theme-check';

class FakeHealth {
  status = {
    settings: {
      water: { enabled: false, minutes: 45 },
      movement: { enabled: true, minutes: 60 },
      eyes: { enabled: false, minutes: 90 },
      muted: false,
    },
    mode: 'work',
    remainingSeconds: 1500,
    durationSeconds: 1500,
    running: false,
    today: { focusMs: 1_560_000, completed: 2, water: 1, movement: 0, eyes: 3 },
    revision: 10,
    timerTitle: '时间到了，休息一下吧',
  };
  refuseNext: string | null = null;
  stale = false;
  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    if (command === 'get_workbench_page') return ok({ page: 'health', revision: 1 });
    if (command === 'get_health_status') return ok(this.stale ? { ...this.status, revision: 1, running: true } : this.status);
    if (this.refuseNext && command.includes('health')) {
      const code = this.refuseNext;
      this.refuseNext = null;
      return refuse(code);
    }
    const durations: Record<string, number> = { work: 1500, short_break: 300, long_break: 900 };
    switch (command) {
      case 'control_health_focus':
        if (args.mode) {
          this.status.mode = String(args.mode);
          this.status.durationSeconds = durations[this.status.mode] ?? this.status.durationSeconds;
          this.status.remainingSeconds = this.status.durationSeconds;
        }
        this.status.running = args.action === 'start';
        if (args.action === 'reset') this.status.remainingSeconds = this.status.durationSeconds;
        break;
      case 'save_health_settings':
        this.status.settings = args.settings as FakeHealth['status']['settings'];
        break;
      case 'configure_health_timer':
        this.status = { ...this.status, mode: 'custom', timerTitle: String(args.title).trim(), running: false };
        this.status.durationSeconds = this.status.remainingSeconds = Number(args.minutes) * 60;
        break;
      default:
        return refuse('not_in_this_test');
    }
    this.status = { ...this.status, revision: this.status.revision + 1 };
    return ok(this.status);
  };
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);

describe('the texts of the health page', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [1500, '25:00'],
    [86400, '24:00:00'],
  ])('%i seconds read %s', (seconds, text) => expect(clock(seconds)).toBe(text));
  it.each([
    [1, '1 分钟'],
    [45, '45 分钟'],
    [60, '1 小时'],
    [90, '1 小时 30 分钟'],
  ])('an interval of %i minutes reads %s', (minutes, text) => expect(intervalLabel(minutes)).toBe(text));
  it.each([
    [1, '1分钟'],
    [45, '45分钟'],
    [90, '1.5小时'],
    [120, '2小时'],
  ])('the chip of %i minutes reads %s', (minutes, text) => expect(intervalChip(minutes)).toBe(text));
});

describe('the ring of the focus timer', () => {
  it.each([
    ['never started since the reset', { running: false, remainingSeconds: 1500 }, '专注 · 未开始'],
    ['running', { running: true, remainingSeconds: 1500 }, '专注中'],
    ['paused part-way', { running: false, remainingSeconds: 700 }, '专注 · 已暂停'],
    ['over', { running: false, remainingSeconds: 0 }, '已结束'],
  ])('reads, %s: %j → %s', async (_what, timer, words) => {
    const native = new FakeHealth();
    native.status = { ...native.status, ...timer };
    const { page } = await harness.open('launcher', native.answer);
    await expect.poll(() => page.locator('.health-ring-mode').textContent()).toBe(words);
    await page.close();
  });
});

describe('the health page', () => {
  it('shows the timer and today, and drives the timer and the reminders', async () => {
    const native = new FakeHealth();
    const { page, calls } = await harness.open('launcher', native.answer);
    const timer = page.getByRole('timer');
    await timer.waitFor();
    expect(await timer.getAttribute('aria-label')).toBe('专注剩余 25:00');
    expect(await page.locator('.health-figure dd').allTextContents()).toEqual(['26', '2', '1', '0', '3']);

    await page.getByRole('button', { name: '开始' }).click();
    await page.getByRole('button', { name: '暂停' }).waitFor();
    expect(calls.filter((c) => c.command === 'control_health_focus').map((c) => c.args)).toEqual([{ action: 'start' }]);

    await page.getByRole('radio', { name: '短休息' }).click();
    await expect.poll(() => timer.getAttribute('aria-label')).toBe('短休息剩余 05:00');
    expect(calls.filter((c) => c.command === 'control_health_focus').at(-1)?.args).toEqual({ action: 'reset', mode: 'short_break' });

    await page.getByRole('switch', { name: '喝水提醒' }).click();
    await page.getByRole('radiogroup', { name: '喝水提醒间隔' }).getByRole('radio', { name: '15分钟', exact: true }).click();
    await expect.poll(() => native.status.settings.water).toEqual({ enabled: true, minutes: 15 });
    await expect.poll(() => page.getByText('每 15 分钟提醒一次').count()).toBe(1);

    // A status read older than the last change is dropped.
    native.stale = true;
    const reads = () => calls.filter((c) => c.command === 'get_health_status').length;
    const stale = reads() + 1;
    await expect.poll(reads, { timeout: 10_000 }).toBeGreaterThanOrEqual(stale);
    await answersRead(page, 'get_health_status', stale);
    expect(await page.getByRole('button', { name: '开始' }).count()).toBe(1);
    native.stale = false;
    await page.close();
  });

  it('says in words why a change was refused and sets the custom timer', async () => {
    const native = new FakeHealth();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('timer').waitFor();
    await page.getByRole('textbox', { name: '结束时提示' }).fill('  读完这一章 ');
    await page.getByRole('textbox', { name: '时长（分钟）' }).fill('1441');
    native.refuseNext = 'health_timer_invalid';
    await page.getByRole('button', { name: '设为自定义计时' }).click();
    await page.getByRole('alert').getByText('自定义计时需要 1 到 1440 分钟').waitFor();

    await page.getByRole('textbox', { name: '时长（分钟）' }).fill('30');
    await page.getByRole('textbox', { name: '时长（分钟）' }).press('Enter');
    await expect.poll(() => page.getByRole('timer').getAttribute('aria-label')).toBe('自定义剩余 30:00');
    expect(await page.getByText('读完这一章', { exact: true }).count()).toBe(1);
    expect(calls.filter((c) => c.command === 'configure_health_timer').at(-1)?.args).toEqual({ title: '  读完这一章 ', minutes: 30 });
    expect(await page.getByRole('alert').count()).toBe(0);

    native.refuseNext = 'health_lock_failed_unknown';
    await page.getByRole('button', { name: '重置' }).click();
    await page.getByRole('alert').getByText('health_lock_failed_unknown').waitFor();
    await page.close();
  });
});

describe('the focus timer', () => {
  it('keeps its start button in place when a mode is chosen', async () => {
    const native = new FakeHealth();
    native.status = { ...native.status, mode: 'custom', timerTitle: '写完这一节再休息，别忘了喝水和起身走走哦' };
    const { page } = await harness.open('launcher', native.answer);
    const start = page.getByRole('button', { name: '开始' });
    await start.waitFor();
    // The place once the page has settled: two readings in a row agree (the first status may still be
    // on its way when the button first shows).
    let before = await start.boundingBox();
    await expect
      .poll(async () => {
        const now = await start.boundingBox();
        const settled = now !== null && JSON.stringify(now) === JSON.stringify(before);
        before = now;
        return settled;
      })
      .toBe(true);
    await page.getByRole('radio', { name: '专注' }).click();
    await expect.poll(() => page.getByRole('timer').getAttribute('aria-label')).toBe('专注剩余 25:00');
    expect(await start.boundingBox()).toEqual(before);
    await page.close();
  });

  it('asks before the custom timer ends a running countdown', async () => {
    const native = new FakeHealth();
    native.status = { ...native.status, running: true, remainingSeconds: 1200 };
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('button', { name: '暂停' }).waitFor();
    await page.getByRole('textbox', { name: '时长（分钟）' }).fill('10');
    await page.getByRole('button', { name: '设为自定义计时' }).click();
    const dialog = page.getByRole('dialog', { name: '结束正在进行的专注？' });
    await dialog.getByText('还剩 20:00').waitFor();
    // The countdown runs on while the question is open, and the question follows it.
    native.status = { ...native.status, remainingSeconds: 1190, revision: native.status.revision + 1 };
    await dialog.getByText('还剩 19:50').waitFor();
    await dialog.getByRole('button', { name: '继续当前计时' }).click();
    await dialog.waitFor({ state: 'hidden' });
    expect(calls.filter((c) => c.command === 'configure_health_timer')).toEqual([]);
    expect(native.status.running).toBe(true);

    await page.getByRole('button', { name: '设为自定义计时' }).click();
    await dialog.getByRole('button', { name: '设为自定义计时' }).click();
    await expect.poll(() => page.getByRole('timer').getAttribute('aria-label')).toBe('自定义剩余 10:00');
    expect(calls.filter((c) => c.command === 'configure_health_timer').map((c) => c.args)).toEqual([
      { title: '时间到了，休息一下吧', minutes: 10 },
    ]);

    // A stopped countdown has nothing to lose: no question.
    await page.getByRole('textbox', { name: '时长（分钟）' }).fill('15');
    await page.getByRole('button', { name: '设为自定义计时' }).click();
    await expect.poll(() => page.getByRole('timer').getAttribute('aria-label')).toBe('自定义剩余 15:00');
    expect(await dialog.isVisible()).toBe(false);
    await page.close();
  });
});

describe('the reminder card', () => {
  it('takes the theme the native side hands it, at load and live, without the settings commands', async () => {
    const notice = { revision: 4, messages: ['起身走两步，伸伸懒腰，放松一下。'] };
    const answer = (theme: string) => (command: string): FakeAnswer => {
      if (command === THEME_QUERY) return ok(theme);
      if (command === 'get_health_reminder') return ok(notice);
      if (command === 'health_reminder_ready') return ok(null);
      return refuse('command_not_allowed');
    };
    const dark = await harness.open('health-reminder', answer('dark'));
    await dark.page.getByText(notice.messages[0]).waitFor();
    await expect.poll(() => surfaceShade(dark.page, '.reminder-card')).toBe('dark');
    await dark.page.close();

    const { page, calls } = await harness.open('health-reminder', answer('light'));
    await page.getByText(notice.messages[0]).waitFor();
    await expectThemeFollowed(page, '.reminder-card');
    expect(calls.map((c) => c.command)).not.toContain('get_workbench_appearance');
    await page.close();
  });

  it('opens the health page and puts the reminder away', async () => {
    let notice = { revision: 4, messages: ['起身走两步，伸伸懒腰，放松一下。'] };
    let refuseOpen = true;
    const { page, calls } = await harness.open('health-reminder', (command, args) => {
      if (command === 'get_health_reminder') return ok(notice);
      if (command === 'health_reminder_ready') return ok(null);
      if (command === 'open_health') return refuseOpen ? refuse('update_required') : ok(null);
      if (command === 'dismiss_health_reminder') {
        if (args.revision === notice.revision) notice = { revision: notice.revision + 1, messages: [] };
        return ok(notice);
      }
      return refuse('not_in_this_test');
    });
    const open = page.getByRole('button', { name: '打开健康提醒' });
    await open.click();
    await page.getByRole('alert').waitFor();
    expect(calls.filter((c) => c.command === 'dismiss_health_reminder')).toEqual([]);

    refuseOpen = false;
    await open.click();
    await page.locator('.reminder-card').waitFor({ state: 'detached' });
    expect(calls.filter((c) => c.command === 'open_health' || c.command === 'dismiss_health_reminder').map((c) => [c.command, c.args])).toEqual([
      ['open_health', {}],
      ['open_health', {}],
      ['dismiss_health_reminder', { revision: 4 }],
    ]);
    await page.close();
  });

  it('asks to be shown for the newest notice and dismisses it by the button or Escape', async () => {
    let notice = { revision: 3, messages: ['喝几口水，稍微歇一歇，照顾好自己。'] };
    const { page, calls } = await harness.open('health-reminder', (command, args) => {
      if (command === 'get_health_reminder') return ok(notice);
      if (command === 'health_reminder_ready') return ok(null);
      if (command === 'dismiss_health_reminder') {
        if (args.revision === notice.revision) notice = { revision: notice.revision + 1, messages: [] };
        return ok(notice);
      }
      return refuse('not_in_this_test');
    });
    await page.getByText('喝几口水，稍微歇一歇，照顾好自己。').waitFor();
    await expect.poll(() => calls.filter((c) => c.command === 'health_reminder_ready').map((c) => c.args)).toEqual([{ revision: 3 }]);

    // An older notice is dropped; a newer one shows its newest message first.
    await emit(page, 'health://reminder', { revision: 2, messages: ['旧的'] });
    await emit(page, 'health://reminder', { revision: 5, messages: ['喝几口水，稍微歇一歇，照顾好自己。', '起身走两步，伸伸懒腰，放松一下。'] });
    notice = { revision: 5, messages: ['喝几口水，稍微歇一歇，照顾好自己。', '起身走两步，伸伸懒腰，放松一下。'] };
    await page.locator('.reminder-message').getByText('起身走两步，伸伸懒腰，放松一下。').waitFor();
    expect(await page.getByText('旧的').count()).toBe(0);
    await expect.poll(() => calls.filter((c) => c.command === 'health_reminder_ready').at(-1)?.args).toEqual({ revision: 5 });

    await page.getByRole('button', { name: '知道了' }).click();
    await page.locator('.reminder-card').waitFor({ state: 'detached' });
    expect(calls.filter((c) => c.command === 'dismiss_health_reminder').map((c) => c.args)).toEqual([{ revision: 5 }]);

    await emit(page, 'health://reminder', { revision: 7, messages: ['暂时放下屏幕，看看远处，让眼睛歇歇。'] });
    notice = { revision: 7, messages: ['暂时放下屏幕，看看远处，让眼睛歇歇。'] };
    await page.locator('.reminder-card').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.reminder-card').waitFor({ state: 'detached' });
    expect(calls.filter((c) => c.command === 'dismiss_health_reminder').at(-1)?.args).toEqual({ revision: 7 });
    await page.close();
  });
});
