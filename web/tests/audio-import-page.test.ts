// An audio file dropped on the pet, on both pages it passes through, against a fake native side that serves
// the answers the native tests pin (tests/meeting/answers): the pet keeps exactly one WAV, MP3 or M4A path,
// stages it and says each outcome for four seconds; the audio-choice page shows the staged file, saves or
// transcribes it, dismisses it by its close button and by Escape, and keeps it after a transcription that
// could not start; the recorder page marks the recording the import made. Every control is pressed.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { decideDrop, extensionOf } from '../src/audio-import/api';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { answerPet } from './pet-fixture';

const ANSWERS = resolve(import.meta.dirname, '../../tests/meeting/answers');
const pinned = (name: string) => JSON.parse(readFileSync(resolve(ANSWERS, name), 'utf8'));
const DROP = pinned('audio_drop_answers.json');
const AVAILABLE = pinned('get_meeting_transcription_availability.json');

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);

describe('the rule of a drop on the pet', () => {
  it.each([
    [{ paths: ['/home/u/周会.wav'] }, { stage: '/home/u/周会.wav' }],
    [{ paths: ['/home/u/周会.MP3'] }, { stage: '/home/u/周会.MP3' }],
    [{ paths: ['/m/a.b.M4a'] }, { stage: '/m/a.b.M4a' }],
    [{ paths: ['/m/a.wav', '/m/b.wav'] }, { refuse: 'several' }],
    [{ paths: ['/m/a.aac'] }, { refuse: 'notAudio' }],
    [{ paths: ['/m/.wav'] }, { refuse: 'notAudio' }],
    [{ paths: ['/m/wav'] }, { refuse: 'notAudio' }],
    [{ paths: ['/m/a.wav/'] }, { refuse: 'notAudio' }],
    [{ paths: [] }, null],
    [{ paths: [3] }, null],
    [null, null],
    ['a.wav', null],
  ])('%j decides %j', (payload, decision) => expect(decideDrop(payload)).toEqual(decision));
  it('reads extensions as the native side does', () => {
    expect(extensionOf('/m/..')).toBeNull();
    expect(extensionOf('/m/x.')).toBe('');
    expect(extensionOf('/m.d/x')).toBeNull();
  });
});

class FakePet {
  refusal: string | null = null;
  held: Promise<void> | null = null;
  answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    if (command !== 'stage_audio_drop') return answerPet(command);
    if (this.held) await this.held;
    if (this.refusal) return refuse(this.refusal);
    expect(Object.keys(args)).toEqual(['sourcePath']);
    return ok(DROP.stage_audio_drop.answer);
  };
}

async function openPet(native: FakePet, clock = false) {
  const opened = await harness.open('pet', native.answer, 'index.html', undefined, clock ? (page) => page.clock.install() : undefined);
  await opened.page.setViewportSize({ width: 390, height: 390 });
  await expect.poll(() => opened.page.getAttribute('.pet', 'data-revision'), { timeout: 20000 }).toBe('1');
  return opened;
}
const said = (page: Page) => page.getAttribute('.pet', 'data-said');
const bubble = (page: Page) => page.locator('.pet-bubble-said');

describe('a drop on the pet', () => {
  it('stages exactly one audio file and says so, and says why it takes no other drop', async () => {
    const native = new FakePet();
    let release = () => {};
    native.held = new Promise<void>((done) => (release = done));
    const { page, calls } = await openPet(native);
    const staged = () => calls.filter((c) => c.command === 'stage_audio_drop').map((c) => c.args);

    await emit(page, 'pet-files-dropped', { paths: ['/home/u/a.wav', '/home/u/b.wav'] });
    await expect.poll(() => said(page)).toBe('一次只能导入一个录音文件');
    await emit(page, 'pet-files-dropped', { paths: ['/home/u/notes.txt'] });
    await expect.poll(() => said(page)).toBe('支持 WAV、MP3、M4A 音频');
    // Anything but a list of paths changes nothing.
    await emit(page, 'pet-files-dropped', { paths: [] });
    await emit(page, 'pet-files-dropped', 'nothing');
    expect(await said(page)).toBe('支持 WAV、MP3、M4A 音频');
    expect(staged()).toEqual([]);

    await emit(page, 'pet-files-dropped', { paths: [DROP.stage_audio_drop.args.sourcePath] });
    await expect.poll(() => said(page)).toBe('正在打开选择窗口');
    expect(await bubble(page).textContent()).toBe('正在打开选择窗口');
    release();
    await expect.poll(() => said(page)).toBe('请选择音频用途');
    expect(staged()).toEqual([DROP.stage_audio_drop.args]);
    await page.close();
  });

  it.each([
    ['meeting_drop_busy', '先处理上一份音频'],
    ['meeting_import_size_invalid', '音频为空或超过 1 GB'],
    ['meeting_import_source_missing', '无法打开音频选择，请检查文件'],
    ['workbench_window_missing', '无法打开音频选择，请检查文件'],
  ])('says a refused staging (%s) as %s', async (code, text) => {
    const native = new FakePet();
    native.refusal = code;
    const { page } = await openPet(native);
    await emit(page, 'pet-files-dropped', { paths: ['/m/a.m4a'] });
    await expect.poll(() => said(page)).toBe(text);
    await page.close();
  });

  it('says what became of the choice, each for four seconds', async () => {
    const { page } = await openPet(new FakePet(), true);
    const outcomes: Array<[unknown, string]> = [
      [{ status: 'saved', code: null }, '录音已导入'],
      [{ status: 'saved-panel-failed', code: null }, '录音已导入，面板未打开'],
      [{ status: 'transcription-started', code: null }, '录音已导入，正在转文字'],
      [{ status: 'transcription-started-panel-failed', code: null }, '录音正在转文字，面板未打开'],
      [{ status: 'saved-transcription-unavailable', code: 'meeting_transcription_too_long' }, '录音已保存，超过 2 小时转写限制'],
      [{ status: 'saved-transcription-unavailable', code: 'voice_provider_not_configured' }, '录音已保存，转写未启动。请检查设置后在录音列表重试'],
      [{ status: 'failed', code: 'meeting_import_invalid_audio' }, '音频内容无法解析，请确认文件完整且扩展名正确'],
      [{ status: 'failed', code: 'meeting_import_unsupported_codec' }, '暂不支持此音频编码，请使用标准 MP3、AAC-LC/ALAC M4A 或 WAV'],
      [{ status: 'failed', code: 'meeting_import_unsupported_format' }, '仅支持 WAV、MP3、M4A 音频格式'],
      [{ status: 'failed', code: 'meeting_import_size_invalid' }, '音频为空或超过 1 GB'],
      [{ status: 'failed', code: 'meeting_disk_space_low' }, '磁盘空间不足，导入未完成'],
      [{ status: 'failed', code: 'meeting_import_source_missing' }, '源音频已不可用，请重新拖入'],
      [{ status: 'failed', code: 'meeting_import_source_unreadable' }, '无法读取源音频，请检查文件权限'],
      [{ status: 'failed', code: 'meeting_import_source_changed' }, '导入失败，请重新拖入音频'],
      [{ status: 'failed', code: null }, '导入失败，请重新拖入音频'],
    ];
    for (const [result, text] of outcomes) {
      await emit(page, 'meeting-audio-drop-result', result);
      await expect.poll(() => said(page)).toBe(text);
    }
    await page.clock.runFor(3_900);
    expect(await said(page)).toBe('导入失败，请重新拖入音频');
    await page.clock.runFor(200);
    await expect.poll(() => said(page)).toBeNull();
    expect(await bubble(page).count()).toBe(0);
    await page.close();
  });
});

class FakeWorkbench {
  drop: unknown = DROP.get_audio_drop.answer;
  availability: Record<string, unknown> = AVAILABLE;
  refusals: Record<string, string> = {};
  readFails = false;
  held: Promise<void> | null = null;
  cancelHeld: Promise<void> | null = null;
  readHeld: Promise<void> | null = null;
  records: Array<Record<string, unknown>> = pinned('list_meeting_recordings.json');
  answer = async (command: string, _args: Record<string, unknown> = {}): Promise<FakeAnswer> => {
    if (command === 'get_workbench_page') return ok({ page: 'audio_import', revision: 1 });
    if (this.refusals[command]) return refuse(this.refusals[command]);
    switch (command) {
      case 'get_audio_drop': {
        // The drop as it was when the read came, answered when `readHeld` lets it.
        const drop = this.drop;
        if (this.readHeld) await this.readHeld;
        return this.readFails ? refuse('meeting_drop_lock_failed') : ok(drop);
      }
      case 'get_meeting_transcription_availability':
        return ok(this.availability);
      case 'cancel_audio_drop':
        if (this.cancelHeld) await this.cancelHeld;
        this.drop = null;
        return ok(DROP.cancel_audio_drop.answer);
      case 'choose_audio_drop':
        if (this.held) await this.held;
        this.drop = null;
        return ok(DROP.choose_audio_drop.answer);
      case 'list_meeting_recordings':
        return ok(this.records);
      case 'get_voice_status':
        return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
      case 'get_recording_status':
        return ok(pinned('recording_answers.json').get_recording_status);
      case 'list_recording_input_devices':
        return ok(pinned('recording_answers.json').list_recording_input_devices);
      case 'get_recording_source_availability':
        return ok(pinned('recording_answers.json').get_recording_source_availability);
      default:
        return refuse('not_in_this_test');
    }
  };
}

const of = (calls: { command: string; args: Record<string, unknown> }[], command: string) =>
  calls.filter((c) => c.command === command).map((c) => c.args);
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

describe('the audio-choice page', () => {
  it('shows the staged file and saves it as a recording', async () => {
    const native = new FakeWorkbench();
    let release = () => {};
    native.held = new Promise<void>((done) => (release = done));
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByText('周会.wav').waitFor();
    await expect.poll(() => button(page, '转文字').isEnabled()).toBe(true);
    await button(page, '保存录音').click();
    await button(page, '正在保存…').waitFor();
    expect(await button(page, '转文字').isDisabled()).toBe(true);
    // A read asked for while the save is on its way (the window took the focus) answers after it, with
    // the drop as it still was: the saved drop does not come back.
    let releaseRead = () => {};
    native.readHeld = new Promise<void>((done) => (releaseRead = done));
    const reads = of(calls, 'get_audio_drop').length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => of(calls, 'get_audio_drop').length).toBe(reads + 1);
    release();
    await page.getByText('没有待导入的音频').waitFor();
    releaseRead();
    await answersRead(page, 'get_audio_drop');
    expect(await page.getByText('周会.wav').count()).toBe(0);
    expect(of(calls, 'choose_audio_drop')).toEqual([DROP.choose_audio_drop.args]);
    await page.close();
  });

  it('transcribes while the transcription is available and not busy, and reads the drop again when asked', async () => {
    const native = new FakeWorkbench();
    native.drop = null;
    native.availability = { ...AVAILABLE, busy: true };
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByText('没有待导入的音频').waitFor();
    // A drop staged meanwhile: the event brings it.
    native.drop = { id: 2, fileName: 'x'.repeat(60) };
    await emit(page, 'meeting-audio-drop-staged', 2);
    await page.getByText('x'.repeat(60)).waitFor();
    await page.getByText('已有转写任务进行中，可先保存这段录音。').waitFor();
    expect(await button(page, '转文字').isDisabled()).toBe(true);
    // The window gains the focus: the drop and the availability are read again.
    native.availability = { ...AVAILABLE, available: false, reason: 'voice_provider_not_configured' };
    const reads = of(calls, 'get_audio_drop').length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => of(calls, 'get_audio_drop').length).toBe(reads + 1);
    await expect.poll(() => page.locator('.audio-import-note').first().textContent()).not.toContain('已有转写任务');
    expect(await button(page, '转文字').isDisabled()).toBe(true);
    native.availability = AVAILABLE;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => button(page, '转文字').isEnabled()).toBe(true);
    await button(page, '转文字').click();
    await page.getByText('没有待导入的音频').waitFor();
    expect(of(calls, 'choose_audio_drop')).toEqual([{ id: 2, action: 'transcribe' }]);
    await page.close();
  });

  it('dismisses the drop by its close button and by Escape', async () => {
    const native = new FakeWorkbench();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByText('周会.wav').waitFor();
    await button(page, '关闭音频选择').click();
    await page.getByText('没有待导入的音频').waitFor();
    native.drop = { id: 3, fileName: '第二段.mp3' };
    await emit(page, 'meeting-audio-drop-staged', 3);
    await page.getByText('第二段.mp3').waitFor();
    await page.keyboard.press('Escape');
    await page.getByText('没有待导入的音频').waitFor();
    expect(of(calls, 'cancel_audio_drop')).toEqual([{ id: 1 }, { id: 3 }]);
    // With nothing staged, Escape calls nothing.
    await page.keyboard.press('Escape');
    await answersRead(page);
    expect(of(calls, 'cancel_audio_drop')).toHaveLength(2);
    expect(of(calls, 'choose_audio_drop')).toEqual([]);
    await page.close();
  });

  it('cancels a drop once, however quickly Escape comes again', async () => {
    const native = new FakeWorkbench();
    let release = () => {};
    native.cancelHeld = new Promise<void>((done) => (release = done));
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByText('周会.wav').waitFor();
    // Pressed again while the native side has not answered yet.
    await page.keyboard.press('Escape');
    await expect.poll(() => of(calls, 'cancel_audio_drop').length).toBe(1);
    await page.keyboard.press('Escape');
    release();
    await page.getByText('没有待导入的音频').waitFor();
    // Pressed again the moment the page shows the drop gone, before it has painted.
    native.cancelHeld = null;
    native.drop = { id: 4, fileName: '第三段.m4a' };
    await emit(page, 'meeting-audio-drop-staged', 4);
    await page.getByText('第三段.m4a').waitFor();
    const pressedAtOnce = page.evaluate(
      () =>
        new Promise<void>((done) => {
          const watch = new MutationObserver(() => {
            if (!document.body.textContent?.includes('没有待导入的音频')) return;
            watch.disconnect();
            document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
            done();
          });
          watch.observe(document.body, { childList: true, subtree: true, characterData: true });
        }),
    );
    await page.keyboard.press('Escape');
    await pressedAtOnce;
    await page.getByText('没有待导入的音频').waitFor();
    await answersRead(page, 'cancel_audio_drop');
    expect(of(calls, 'cancel_audio_drop')).toEqual([{ id: 1 }, { id: 4 }]);
    await page.close();
  });

  it.each([
    ['meeting_transcription_busy', '已有转写任务进行中，可先保存这段录音', true],
    ['voice_provider_unavailable', '识别服务不可用；可先保存录音或检查设置', true],
    ['meeting_transcription_settings_failed', '导入失败，请重新拖入音频', false],
    ['meeting_import_unsupported_codec', '暂不支持此音频编码，请使用标准 MP3、AAC-LC/ALAC M4A 或 WAV', false],
    ['meeting_drop_expired', '导入失败，请重新拖入音频', false],
  ])('after a refused transcription (%s) says %s; the drop stays: %s', async (code, text, stays) => {
    const native = new FakeWorkbench();
    native.refusals.choose_audio_drop = code;
    const { page, calls } = await harness.open('launcher', native.answer);
    await expect.poll(() => button(page, '转文字').isEnabled()).toBe(true);
    await button(page, '转文字').click();
    await expect.poll(() => page.getByRole('alert').textContent()).toBe(text);
    if (stays) {
      await button(page, '保存录音').waitFor();
      delete native.refusals.choose_audio_drop;
      await button(page, '保存录音').click();
      await page.getByText('没有待导入的音频').waitFor();
      expect(of(calls, 'choose_audio_drop')).toEqual([
        { id: 1, action: 'transcribe' },
        { id: 1, action: 'save_audio' },
      ]);
    } else {
      await page.getByText('没有待导入的音频').waitFor();
      expect(await page.getByRole('alert').textContent()).toBe(text);
    }
    await page.close();
  });

  it('says a failed read of the drop in words', async () => {
    const native = new FakeWorkbench();
    native.readFails = true;
    const { page } = await harness.open('launcher', native.answer);
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('音频选择已失效，请重新拖入');
    native.readFails = false;
    await emit(page, 'meeting-audio-drop-staged', 1);
    await page.getByText('周会.wav').waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    await page.close();
  });
});

describe('the recorder page after an import', () => {
  it('marks the recording the import made once the list holds it', async () => {
    const native = new FakeWorkbench();
    const { page, calls } = await harness.open('launcher', async (command, args) =>
      command === 'get_workbench_page' ? ok({ page: 'recorder', revision: 1 }) : native.answer(command, args),
    );
    const imported = DROP.choose_audio_drop.answer;
    await page.locator('.recorder-row', { hasText: '周会' }).first().waitFor();
    expect(await page.locator('.recorder-row-imported').count()).toBe(0);
    const reads = of(calls, 'list_meeting_recordings').length;
    native.records = [{ ...imported, transcription: null }, ...native.records];
    await emit(page, 'meeting-recording-imported', imported.id);
    await expect.poll(() => of(calls, 'list_meeting_recordings').length).toBe(reads + 1);
    const row = page.locator('.recorder-row-imported');
    await row.waitFor();
    expect(await row.textContent()).toContain(imported.title);
    expect(await row.locator('.recorder-badge').textContent()).toBe('刚导入');
    expect(await page.locator('.recorder-badge', { hasText: '刚导入' }).count()).toBe(1);
    await page.close();
  });
});
