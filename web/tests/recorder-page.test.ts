// The recorder page's library against a fake native side that serves the answers the native tests pin
// (tests/meeting/answers), so that a key renamed on either side fails a test. Every control is pressed and
// seen to call its command.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { durationLabel, sizeLabel, transcriptionLabel } from '../src/recorder/messages';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const ANSWERS = resolve(import.meta.dirname, '../../tests/meeting/answers');
const pinned = (name: string) => JSON.parse(readFileSync(resolve(ANSWERS, name), 'utf8'));

class FakeLibrary {
  records: Array<Record<string, unknown>> = pinned('list_meeting_recordings.json');
  search = pinned('search_meeting_recordings.json');
  refusals: Record<string, string> = {};
  held: Promise<void> | null = null;
  answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    if (command === 'get_workbench_page') return ok({ page: 'recorder', revision: 1 });
    if (command === 'get_voice_status') return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
    if (this.refusals[command]) return refuse(this.refusals[command]);
    switch (command) {
      case 'list_meeting_recordings':
        if (this.held) await this.held;
        return ok(this.records);
      case 'search_meeting_recordings':
        return ok(this.search);
      case 'rename_meeting_recording':
        this.records = this.records.map((r) => (r.id === args.id ? { ...r, title: args.title } : r));
        return ok(null);
      case 'recover_meeting_recording':
        this.records = this.records.map((r) => (r.id === args.id ? { ...r, status: 'saved' } : r));
        return ok(null);
      case 'delete_meeting_recording':
        this.records = this.records.filter((r) => r.id !== args.id);
        return ok(null);
      case 'get_recording_status':
        return ok(pinned('recording_answers.json').get_recording_status);
      case 'list_recording_input_devices':
        return ok(pinned('recording_answers.json').list_recording_input_devices);
      case 'get_recording_source_availability':
        return ok(pinned('recording_answers.json').get_recording_source_availability);
      case 'play_meeting_recording':
      case 'show_meeting_recording_in_folder':
      case 'close_recorder':
        return ok(null);
      default:
        return refuse('not_in_this_test');
    }
  };
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const row = (page: Page, title: string) => page.locator('.recorder-row', { hasText: title });
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);

describe('the words of the recorder page', () => {
  it.each([
    [7_000, '0:07'],
    [750_000, '12:30'],
    [3_723_000, '1:02:03'],
  ])('%i ms read %s', (ms, text) => expect(durationLabel(ms)).toBe(text));
  it.each([
    [108, '108 B'],
    [2048, '2.0 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
  ])('%i bytes read %s', (bytes, text) => expect(sizeLabel(bytes)).toBe(text));
  it('names a recording without a transcription as not transcribed', () => expect(transcriptionLabel(null)).toBe('未转写'));
});

describe('the recorder page', () => {
  it('lists the pinned recordings with their state and offers what each can do', async () => {
    const native = new FakeLibrary();
    const { page } = await harness.open('launcher', native.answer);
    await row(page, '周会').waitFor();
    const saved = row(page, '周会');
    const recovered = row(page, '恢复的录音');
    expect(await saved.textContent()).toContain('正在识别 1/2');
    expect(await saved.textContent()).toContain('0:02');
    expect(await saved.textContent()).toContain('108 B');
    expect(await recovered.textContent()).toContain('未转写');
    expect(await recovered.locator('.recorder-badge').textContent()).toBe('可恢复');
    expect(await saved.locator('.recorder-badge').count()).toBe(0);
    expect(await saved.getByRole('button', { name: '播放', exact: true }).count()).toBe(1);
    expect(await saved.getByRole('button', { name: '恢复', exact: true }).count()).toBe(0);
    expect(await recovered.getByRole('button', { name: '恢复', exact: true }).count()).toBe(1);
    expect(await recovered.getByRole('button', { name: '播放', exact: true }).count()).toBe(0);
    await page.close();
  });

  it('calls each command from its control and reads the list again', async () => {
    const native = new FakeLibrary();
    const { page, calls } = await harness.open('launcher', native.answer);
    const of = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
    await row(page, '恢复的录音').waitFor();

    await row(page, '恢复的录音').getByRole('button', { name: '重命名', exact: true }).click();
    const field = page.getByRole('textbox', { name: '新标题', exact: true });
    await field.fill('  项目例会  ');
    await field.press('Enter');
    await row(page, '项目例会').waitFor();
    expect(of('rename_meeting_recording')).toEqual([{ id: 'm-1a2b-2', title: '项目例会' }]);

    // Escape leaves the title as it was.
    await row(page, '项目例会').getByRole('button', { name: '重命名', exact: true }).click();
    await page.getByRole('textbox', { name: '新标题', exact: true }).press('Escape');
    await answersRead(page);
    expect(of('rename_meeting_recording')).toHaveLength(1);

    await row(page, '项目例会').getByRole('button', { name: '恢复', exact: true }).click();
    await expect.poll(() => of('recover_meeting_recording')).toEqual([{ id: 'm-1a2b-2' }]);
    await row(page, '项目例会').getByRole('button', { name: '播放', exact: true }).waitFor();

    await row(page, '周会').getByRole('button', { name: '播放', exact: true }).click();
    await expect.poll(() => of('play_meeting_recording')).toEqual([{ id: 'm-1a2b-1' }]);
    await row(page, '周会').getByRole('button', { name: '在文件夹中显示', exact: true }).click();
    await expect.poll(() => of('show_meeting_recording_in_folder')).toEqual([{ id: 'm-1a2b-1' }]);

    // Deleting asks first; cancelling calls nothing.
    await row(page, '周会').getByRole('button', { name: '删除', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: '取消', exact: true }).click();
    await answersRead(page);
    expect(of('delete_meeting_recording')).toEqual([]);
    await row(page, '周会').getByRole('button', { name: '删除', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: '删除', exact: true }).click();
    await expect.poll(() => of('delete_meeting_recording')).toEqual([{ id: 'm-1a2b-1' }]);
    await expect.poll(() => row(page, '周会').count()).toBe(0);

    await page.getByRole('button', { name: '关闭录音页', exact: true }).click();
    await expect.poll(() => of('close_recorder')).toEqual([{}]);
    expect(of('list_meeting_recordings').length).toBeGreaterThanOrEqual(5);
    await page.close();
  });

  it('deletes a selection one recording after another', async () => {
    const native = new FakeLibrary();
    const { page, calls } = await harness.open('launcher', native.answer);
    await row(page, '周会').waitFor();
    await row(page, '周会').locator('.ui-list-row-open').click();
    await row(page, '恢复的录音').locator('.ui-list-row-open').click();
    await page.getByText('已选择 2 条').waitFor();
    await page.getByRole('button', { name: '删除所选', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: '删除', exact: true }).click();
    await page.getByText('还没有录音').waitFor();
    expect(calls.filter((c) => c.command === 'delete_meeting_recording').map((c) => c.args)).toEqual([
      { id: 'm-1a2b-1' },
      { id: 'm-1a2b-2' },
    ]);
    await page.close();
  });

  it('searches titles and transcripts, and says when only the newest hundred are shown', async () => {
    const native = new FakeLibrary();
    const { page, calls } = await harness.open('launcher', native.answer);
    await row(page, '恢复的录音').waitFor();
    const search = page.getByRole('searchbox', { name: '搜索录音', exact: true });
    expect(await search.getAttribute('maxlength')).toBe('200');
    await search.fill('周会');
    await expect.poll(() => row(page, '恢复的录音').count()).toBe(0);
    expect(calls.filter((c) => c.command === 'search_meeting_recordings').at(-1)?.args).toEqual({ query: '周会' });
    expect(await page.getByText('只显示最近 100 条').count()).toBe(0);
    native.search = { ...native.search, truncated: true };
    await search.fill('会');
    await page.getByText('只显示最近 100 条').waitFor();
    native.search = { records: [], truncated: false };
    await search.fill('没有');
    await page.getByText('没有找到匹配的录音').waitFor();
    await page.close();
  });

  it('says every refusal in words and reads the list again when a transcription changes', async () => {
    const native = new FakeLibrary();
    native.refusals.play_meeting_recording = 'meeting_record_file_missing';
    native.refusals.delete_meeting_recording = 'meeting_record_busy';
    const { page, calls } = await harness.open('launcher', native.answer);
    await row(page, '周会').getByRole('button', { name: '播放', exact: true }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('找不到这条录音的文件');
    await row(page, '周会').getByRole('button', { name: '删除', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: '删除', exact: true }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('正在录制或转写');
    native.refusals.show_meeting_recording_in_folder = 'something_new';
    await row(page, '周会').getByRole('button', { name: '在文件夹中显示', exact: true }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('something_new');
    const before = calls.filter((c) => c.command === 'list_meeting_recordings').length;
    await emit(page, 'meeting-transcription-updated', 'm-1a2b-1');
    await expect.poll(() => calls.filter((c) => c.command === 'list_meeting_recordings').length).toBe(before + 1);
    await page.close();
  });

  it('shows that it is reading, and an honest empty library', async () => {
    const native = new FakeLibrary();
    let release = () => {};
    native.held = new Promise<void>((done) => (release = done));
    native.records = [];
    const { page } = await harness.open('launcher', native.answer);
    await page.getByText('正在读取录音…').waitFor();
    release();
    await page.getByText('还没有录音').waitFor();
    await page.close();
  });
});
