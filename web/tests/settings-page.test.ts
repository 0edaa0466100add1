// The settings page of the workbench against a fake native side that keeps what it is given, as the
// settings store does.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { answersRead, callsMade, HeldStore, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

type View = { actionId: string; label: string; accelerator: string; defaultAccelerator: string; registrationStatus: string };

class FakeNative {
  appearance: Record<string, unknown> = { theme: 'dark', opacity: 90, scale: 100, cornerStyle: 'soft', reduceMotion: false };
  capture = { keepWindowsVisible: true };
  recording = false;
  views: View[] = [
    { actionId: 'capture', label: '截图', accelerator: 'Ctrl+Shift+A', defaultAccelerator: 'Ctrl+Shift+A', registrationStatus: 'registered' },
    { actionId: 'voice_input_toggle', label: '语音输入', accelerator: 'Alt+Q', defaultAccelerator: 'Alt+Q', registrationStatus: 'registered' },
    { actionId: 'launcher', label: '工具面板', accelerator: 'Ctrl+Shift+L', defaultAccelerator: 'Ctrl+Shift+L', registrationStatus: 'conflict' },
    { actionId: 'quick_ai', label: 'duRU', accelerator: 'Ctrl+Shift+Q', defaultAccelerator: 'Ctrl+Shift+Q', registrationStatus: 'registered' },
  ];
  events = 5;
  // Only openings of the workbench, which are counted but are no valid action.
  openedOnly = false;
  // Combinations another program holds.
  taken = new Set(['Ctrl+Shift+X']);

  pet = { size: 'standard', skin: 'xiaoya', clickMode: 'quick_single' };
  autostart = false;
  // Commands whose next call is refused with the code given.
  refusals: Record<string, string> = {};

  // The appearance's saves, and its reads after the first (the workbench's own, before the page's).
  appearanceStore = new HeldStore();
  appearanceReads = new HeldStore();
  private readsOfAppearance = 0;

  answer = (command: string, args: Record<string, unknown>): FakeAnswer | Promise<FakeAnswer> => {
    const refusal = this.refusals[command];
    if (refusal) {
      delete this.refusals[command];
      return refuse(refusal);
    }
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_pet_size_setting':
        return ok(this.pet.size);
      case 'set_pet_size_setting':
        this.pet.size = String(args.preset);
        return ok(this.pet.size);
      case 'get_pet_skin_setting':
        return ok(this.pet.skin);
      case 'set_pet_skin_setting':
        this.pet.skin = String(args.skinId);
        return ok(this.pet.skin);
      case 'get_pet_click_mode_setting':
        return ok(this.pet.clickMode);
      case 'set_pet_click_mode_setting':
        this.pet.clickMode = String(args.mode);
        return ok(this.pet.clickMode);
      case 'get_autostart_status':
        return ok({ available: true, enabled: this.autostart });
      case 'set_autostart_enabled':
        this.autostart = Boolean(args.enabled);
        return ok({ available: true, enabled: this.autostart });
      case 'get_workbench_appearance':
        if (this.readsOfAppearance++ === 0) return ok(this.appearance);
        return this.appearanceReads.answer(() => ok(this.appearance));
      case 'save_workbench_appearance':
        return this.appearanceStore.answer(() => {
          if ((args.appearance as { scale: number }).scale % 5 !== 0) return refuse('appearance_invalid');
          this.appearance = args.appearance as Record<string, unknown>;
          return ok(this.appearance);
        });
      case 'get_capture_settings':
        return ok(this.capture);
      case 'save_capture_settings':
        this.capture = args.settings as { keepWindowsVisible: boolean };
        return ok(this.capture);
      case 'get_shortcut_settings':
        return ok(this.views);
      case 'begin_shortcut_recording':
        this.recording = true;
        return ok(null);
      case 'end_shortcut_recording':
        this.recording = false;
        return ok(null);
      case 'set_shortcut_binding':
      case 'reset_shortcut_binding': {
        // The page ends the recording before it sets a binding.
        if (this.recording) return refuse('recording_still_active');
        const view = this.views.find((item) => item.actionId === args.actionId);
        if (!view) return refuse('shortcut_action_not_found');
        const accelerator = (args.accelerator as string | undefined) ?? view.defaultAccelerator;
        if (this.taken.has(accelerator)) return refuse('shortcut_conflict');
        if (this.views.some((other) => other !== view && other.accelerator === accelerator)) return refuse('shortcut_conflict');
        Object.assign(view, { accelerator, registrationStatus: 'registered' });
        return ok(view);
      }
      case 'get_local_trial_summary':
        if (this.openedOnly)
          return ok({
            days: 7,
            windowStartMs: 0,
            windowEndMs: 1,
            activeDays: 1,
            validActionCount: 0,
            launcherOpenedCount: 4,
            toolLaunchedCount: 0,
            captureCompletedCount: 0,
            failedEventCount: 0,
            daily: [],
          });
        return ok({
          days: 7,
          windowStartMs: 0,
          windowEndMs: 1,
          activeDays: this.events ? 2 : 0,
          validActionCount: this.events,
          launcherOpenedCount: this.events ? 4 : 0,
          toolLaunchedCount: this.events ? 3 : 0,
          captureCompletedCount: this.events ? 2 : 0,
          failedEventCount: this.events ? 1 : 0,
          daily: [],
        });
      case 'clear_local_trial_events': {
        const deleted = this.events;
        this.events = 0;
        return ok(deleted);
      }
      case 'copy_anonymous_trial_report':
        return refuse('clipboard_busy');
      default:
        return ok(null);
    }
  };
}

describe('the settings page', () => {
  it('applies the stored appearance at once and saves each change, keeping the stored one on a refusal', async () => {
    const native = new FakeNative();
    // The page's own read and every save answer late: a click must neither act on the defaults shown
    // before the read, nor be undone by the answer of an earlier click.
    native.appearanceReads.hold();
    native.appearanceStore.hold();
    const { page, calls } = await harness.open('launcher', native.answer);
    const root = page.locator('html');
    await expect.poll(() => root.getAttribute('data-theme'), { timeout: 20000 }).toBe('dark');
    const property = (name: string) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
    expect(await property('--workbench-opacity')).toBe('0.9');
    await expect.poll(() => calls.filter((call) => call.command === 'get_workbench_appearance').length).toBe(2);
    expect(await page.getByRole('radio', { name: '浅色' }).isDisabled()).toBe(true);
    native.appearanceReads.release();

    // Each click comes while the first save still waits for its answer.
    await page.getByRole('radio', { name: '浅色' }).click();
    await expect.poll(() => root.getAttribute('data-theme')).toBe('light');
    await page.getByRole('radio', { name: '圆润' }).click();
    await expect.poll(() => property('--radius')).toBe('26px');
    await page.getByRole('switch', { name: '减少动效' }).click();
    await expect.poll(() => root.getAttribute('data-reduce-motion')).toBe('true');
    expect(await callsMade(page, 'save_workbench_appearance')).toBe(1);
    native.appearanceStore.release();
    const final = { theme: 'light', opacity: 90, scale: 100, cornerStyle: 'large', reduceMotion: true };
    await expect.poll(() => native.appearance).toEqual(final);
    // One save at a time, each of a state the user had, the last of them the final one.
    expect(native.appearanceStore.most).toBe(1);
    expect(calls.filter((call) => call.command === 'save_workbench_appearance').at(-1)?.args).toEqual({ appearance: final });
    // Every answer has come, and none of them took a change back on the page.
    await answersRead(page, 'get_workbench_appearance');
    await answersRead(page, 'save_workbench_appearance');
    expect([await root.getAttribute('data-theme'), await property('--radius'), await root.getAttribute('data-reduce-motion')]).toEqual(['light', '26px', 'true']);

    // A value the store refuses: the page says so and shows what is stored.
    await page.getByRole('slider', { name: '不透明度' }).fill('60');
    await expect.poll(() => (native.appearance as { opacity: number }).opacity).toBe(60);
    expect(await property('--workbench-opacity')).toBe('0.6');
    await page.evaluate(() => {
      const slider = document.querySelector('input[aria-label="缩放"]') as HTMLInputElement;
      slider.step = 'any';
      slider.value = '101';
      slider.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await expect.poll(() => page.getByRole('alert').first().textContent()).toContain('已恢复为上次保存的样子');
    expect(await property('--workbench-scale')).toBe('1');

    await page.getByRole('switch', { name: '截图时保持窗口可见' }).click();
    await expect.poll(() => native.capture.keepWindowsVisible).toBe(false);
    expect(calls.find((call) => call.command === 'save_capture_settings')?.args).toEqual({ settings: { keepWindowsVisible: false } });
    await page.close();
  });

  it("sets the pet's size, figure and click mode at once, and puts a refused one back in words", async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const section = page.locator('section[aria-labelledby="settings-pet"]');
    const checked = (group: string) => section.getByRole('radiogroup', { name: group }).locator('[aria-checked="true"]').textContent();
    await expect.poll(() => checked('桌宠大小'), { timeout: 20000 }).toBe('标准');

    await section.getByRole('radio', { name: '大', exact: true }).click();
    await expect.poll(() => native.pet.size).toBe('large');
    expect(calls.filter((c) => c.command === 'set_pet_size_setting').map((c) => c.args)).toEqual([{ preset: 'large' }]);
    native.refusals.set_pet_size_setting = 'pet_position_failed';
    await section.getByRole('radio', { name: '小', exact: true }).click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('桌宠保持原来的大小');
    expect(await checked('桌宠大小')).toBe('大');

    // The two figures as pictures, each drawn, and not alike.
    const pictures = await section.locator('.ui-picture canvas').evaluateAll((canvases) =>
      canvases.map((canvas) => {
        const c = canvas as HTMLCanvasElement;
        const data = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
        let inked = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 0) inked++;
        return { inked, picture: c.toDataURL() };
      }),
    );
    expect(pictures).toHaveLength(2);
    for (const { inked } of pictures) expect(inked).toBeGreaterThan(100);
    expect(pictures[0].picture).not.toBe(pictures[1].picture);
    await section.getByRole('radio', { name: '青瓷' }).click();
    await expect.poll(() => native.pet.skin).toBe('porcelain');
    expect(calls.filter((c) => c.command === 'set_pet_skin_setting').at(-1)?.args).toEqual({ skinId: 'porcelain' });
    // The size's refusal goes once the figure's save has answered.
    await expect.poll(() => section.getByRole('alert').count()).toBe(0);
    native.refusals.set_pet_skin_setting = 'pet_skin_notify_failed';
    await section.getByRole('radio', { name: '小鸭' }).click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('已恢复原来的形象');
    expect(await checked('桌宠形象')).toBe('青瓷');

    // The double click says what it changes.
    await section.getByRole('radio', { name: '双击' }).click();
    await expect.poll(() => native.pet.clickMode).toBe('double_click');
    expect(await section.textContent()).toContain('双击桌宠才打开或收起工作台');
    native.refusals.set_pet_click_mode_setting = 'pet_click_mode_write_failed';
    await section.getByRole('radio', { name: '单击' }).click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('没能保存点击方式');
    expect(await checked('点击方式')).toBe('双击');
    expect(await page.content()).not.toContain('pet_click_mode_write_failed');
    await page.close();
  });

  it('starts with the desktop session on request, and says a change that did not take in words', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const section = page.locator('section[aria-labelledby="settings-startup"]');
    const toggle = section.getByRole('switch', { name: '登录桌面时启动 Tavolet' });
    await expect.poll(() => toggle.isEnabled(), { timeout: 20000 }).toBe(true);
    expect(await toggle.getAttribute('aria-checked')).toBe('false');

    await toggle.click();
    await expect.poll(() => native.autostart).toBe(true);
    expect(calls.filter((c) => c.command === 'set_autostart_enabled').map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(await toggle.getAttribute('aria-checked')).toBe('true');

    native.refusals.set_autostart_enabled = 'autostart_state_mismatch';
    await toggle.click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('开机启动没有改成功');
    expect(await toggle.getAttribute('aria-checked')).toBe('true');
    await page.close();

    // A status that cannot be read leaves the switch untouchable and says so.
    const unreadable = new FakeNative();
    unreadable.refusals.get_autostart_status = 'autostart_read_failed';
    const second = await harness.open('launcher', unreadable.answer);
    const again = second.page.locator('section[aria-labelledby="settings-startup"]');
    await expect.poll(() => again.getByRole('alert').textContent(), { timeout: 20000 }).toContain('没能读取开机启动的设置');
    expect(await again.getByRole('switch').isDisabled()).toBe(true);
    await second.page.close();
  });

  it('leaves for the tools page once a shortcut recording has ended, and says why it cannot', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const row = page.locator('.shortcut-row[data-action="launcher"]');
    await expect.poll(() => row.textContent(), { timeout: 20000 }).toContain('冲突');
    await row.getByRole('button', { name: '录制' }).click();
    await page.locator('.shortcut-keys-recording').waitFor();

    native.refusals.close_settings = 'update_required';
    await page.getByRole('button', { name: '完成' }).click();
    await expect.poll(() => page.locator('.settings-page > [role="alert"]').textContent()).toContain('更新完成前设置页需要保持打开');
    expect(native.recording).toBe(false);

    await page.getByRole('button', { name: '完成' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'close_settings')).toHaveLength(2);
    const order = calls.map((c) => c.command).filter((name) => name === 'end_shortcut_recording' || name === 'close_settings');
    expect(order.slice(-2)).toEqual(['end_shortcut_recording', 'close_settings']);
    await expect.poll(() => page.locator('.settings-page > [role="alert"]').count()).toBe(0);
    await page.close();
  });

  it('records a shortcut with the bindings suspended, and names a conflict', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    const row = (action: string) => page.locator(`.shortcut-row[data-action="${action}"]`);
    // The page listens for keys once it shows that it records.
    const recordingShown = async () => {
      await page.locator('.shortcut-keys-recording').waitFor();
      expect(native.recording).toBe(true);
    };
    await expect.poll(() => row('launcher').textContent(), { timeout: 20000 }).toContain('冲突');

    await row('launcher').getByRole('button', { name: '录制' }).click();
    await recordingShown();
    // A key alone is not taken, and the row says why; the recording goes on.
    await page.keyboard.press('K');
    await expect.poll(() => row('launcher').locator('.ui-problem').textContent()).toContain('请同时按住 Ctrl、Alt、Shift 或 Super');
    expect(native.recording).toBe(true);
    await page.keyboard.press('Control+Shift+K');
    await expect.poll(() => row('launcher').locator('kbd').getAttribute('data-accelerator')).toBe('Ctrl+Shift+K');
    const order = calls.map((call) => call.command).filter((name) => name.includes('shortcut_'));
    expect(order.slice(-3)).toEqual(['begin_shortcut_recording', 'end_shortcut_recording', 'set_shortcut_binding']);
    expect(calls.at(-1)?.args).toEqual({ actionId: 'launcher', accelerator: 'Ctrl+Shift+K' });
    expect(await row('launcher').textContent()).toContain('已生效');

    // A combination another program holds.
    await row('capture').getByRole('button', { name: '录制' }).click();
    await recordingShown();
    await page.keyboard.press('Control+Shift+X');
    await expect.poll(() => row('capture').getByRole('alert').textContent()).toContain('已被其他程序占用');
    expect(await row('capture').locator('kbd').getAttribute('data-accelerator')).toBe('Ctrl+Shift+A');

    // Right Alt alone belongs to dictation only; Escape ends the recording without a change.
    await row('quick_ai').getByRole('button', { name: '录制' }).click();
    await recordingShown();
    await page.keyboard.press('AltRight');
    await expect.poll(() => row('quick_ai').getByRole('alert').textContent()).toContain('只能用于语音输入');
    await page.keyboard.press('Escape');
    await expect.poll(() => native.recording).toBe(false);
    // The recording took that Escape: the workbench stays.
    expect(calls.some((call) => call.command === 'close_workbench')).toBe(false);
    await row('voice_input_toggle').getByRole('button', { name: '录制' }).click();
    await recordingShown();
    await page.keyboard.press('AltRight');
    await expect.poll(() => row('voice_input_toggle').locator('kbd').getAttribute('data-accelerator')).toBe('AltRight');

    // A click elsewhere ends a recording too; reset puts the default back.
    await row('launcher').getByRole('button', { name: '录制' }).click();
    await recordingShown();
    await page.locator('#settings-usage').click();
    await expect.poll(() => native.recording).toBe(false);
    await row('launcher').getByRole('button', { name: '恢复默认' }).click();
    await expect.poll(() => row('launcher').locator('kbd').getAttribute('data-accelerator')).toBe('Ctrl+Shift+L');
    expect(calls.filter((call) => call.command === 'set_shortcut_binding')).toHaveLength(3);
    // With nothing recording, Escape closes the workbench.
    await page.keyboard.press('Escape');
    await expect.poll(() => calls.filter((call) => call.command === 'close_workbench').length).toBe(1);
    await page.close();
  });

  it('names the action of ours that already holds a combination', async () => {
    const native = new FakeNative();
    const { page } = await harness.open('launcher', native.answer);
    const row = page.locator('.shortcut-row[data-action="launcher"]');
    await expect.poll(() => row.textContent(), { timeout: 20000 }).toContain('冲突');
    await row.getByRole('button', { name: '录制' }).click();
    await page.locator('.shortcut-keys-recording').waitFor();
    await page.keyboard.press('Control+Shift+Q');
    await expect.poll(() => row.getByRole('alert').textContent()).toBe('已被「duRU」使用，请换一个。');
    expect(await row.locator('kbd').getAttribute('data-accelerator')).toBe('Ctrl+Shift+L');
    await page.close();
  });

  it('takes a key pressed the moment the recording prompt appears', async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer);
    const row = page.locator('.shortcut-row[data-action="launcher"]');
    await expect.poll(() => row.textContent(), { timeout: 20000 }).toContain('冲突');
    // The key arrives right after the prompt is drawn, before the browser has painted a frame.
    await page.evaluate(() => {
      const observer = new MutationObserver(() => {
        if (!document.querySelector('.shortcut-keys-recording')) return;
        observer.disconnect();
        const key = { code: 'KeyK', key: 'K', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true };
        document.body.dispatchEvent(new KeyboardEvent('keydown', key));
      });
      observer.observe(document.body, { childList: true, attributes: true, subtree: true });
    });
    await row.getByRole('button', { name: '录制' }).click();
    await expect.poll(() => row.locator('kbd').getAttribute('data-accelerator')).toBe('Ctrl+Shift+K');
    expect(calls.at(-1)).toEqual({ command: 'set_shortcut_binding', args: { actionId: 'launcher', accelerator: 'Ctrl+Shift+K' } });
    await page.close();
  });

  it('shows the local usage summary, clears it and reports a busy clipboard', async () => {
    const native = new FakeNative();
    const { page } = await harness.open('launcher', native.answer);
    const field = (name: string) => page.locator(`.usage-summary [data-field="${name}"]`).textContent();
    await expect.poll(() => field('validActionCount'), { timeout: 20000 }).toBe('5');
    expect(await field('activeDays')).toBe('2/7');
    expect(await field('failedEventCount')).toBe('1');

    await page.getByRole('button', { name: '复制匿名报告' }).click();
    await expect.poll(() => page.locator('section[aria-labelledby="settings-usage"] [role="alert"]').textContent()).toContain('剪贴板正被其他程序使用');

    await page.getByRole('button', { name: '清空记录' }).click();
    await expect.poll(() => page.locator('.settings-notice').textContent()).toBe('已清空 5 条记录。');
    await expect.poll(() => page.getByText('最近 7 天还没有记录。').isVisible()).toBe(true);
    expect(await page.locator('.usage-summary').count()).toBe(0);
    await page.close();
  });

  it('does not call a summary with counts empty', async () => {
    const native = new FakeNative();
    native.openedOnly = true;
    const { page } = await harness.open('launcher', native.answer);
    const field = (name: string) => page.locator(`.usage-summary [data-field="${name}"]`).textContent();
    await expect.poll(() => field('launcherOpenedCount'), { timeout: 20000 }).toBe('4');
    expect(await page.getByText('还没有记录').count()).toBe(0);
    await page.close();
  });
});
