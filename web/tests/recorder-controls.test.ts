// The recording controls of the recorder page against a fake native side that serves the answers the
// native tests pin (tests/meeting/answers/recording_answers.json): every control is pressed and seen to
// call its command with the session id of the last view, the poll runs once a second and never twice at
// once, and a failure brings the page back to idle with its reason and the list read again.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { elapsedLabel, recordingProblemFor } from '../src/recorder/recording/messages';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const ANSWERS = resolve(import.meta.dirname, '../../tests/meeting/answers');
const pinned = JSON.parse(readFileSync(resolve(ANSWERS, 'recording_answers.json'), 'utf8'));
const records = JSON.parse(readFileSync(resolve(ANSWERS, 'list_meeting_recordings.json'), 'utf8'));

class FakeRecorder {
  status: Record<string, unknown> = pinned.get_recording_status;
  systemAvailable = true;
  refusals: Record<string, string> = {};
  inFlight = 0;
  mostInFlight = 0;
  answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    if (command === 'get_workbench_page') return ok({ page: 'recorder', revision: 1 });
    if (command === 'get_voice_status') return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
    if (this.refusals[command]) return refuse(this.refusals[command]);
    switch (command) {
      case 'list_meeting_recordings':
        return ok(records);
      case 'get_recording_status': {
        this.mostInFlight = Math.max(this.mostInFlight, ++this.inFlight);
        await new Promise((r) => setTimeout(r, 30));
        this.inFlight--;
        return ok(this.status);
      }
      case 'list_recording_input_devices':
        return ok(pinned.list_recording_input_devices);
      case 'get_recording_source_availability':
        return ok({ systemAvailable: this.systemAvailable });
      case 'start_meeting_recording':
        this.status = { ...pinned.start_meeting_recording, source: args.source };
        return ok(this.status);
      case 'pause_meeting_recording':
        this.status = pinned.pause_meeting_recording;
        return ok(this.status);
      case 'resume_meeting_recording':
        this.status = pinned.resume_meeting_recording;
        return ok(this.status);
      case 'stop_meeting_recording':
        this.status = pinned.stop_meeting_recording;
        return ok(this.status);
      default:
        return refuse('not_in_this_test');
    }
  };
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

describe('the words of the recording controls', () => {
  it.each([
    [7_000, '00:07'],
    [750_000, '12:30'],
    [3_723_000, '1:02:03'],
  ])('%i ms read %s', (ms, text) => expect(elapsedLabel(ms)).toBe(text));
  it.each([
    'meeting_disk_space_low',
    'meeting_device_disconnected',
    'meeting_mix_config_unsupported',
    'meeting_capture_failed',
    'meeting_stop_task_failed',
    'meeting_audio_limit',
    'meeting_session_stale',
  ])('says %s in words', (code) => expect(recordingProblemFor(code).code).toBeUndefined());
});

describe('the recording controls', () => {
  it('records, pauses, resumes and stops with the session of the last view', async () => {
    const native = new FakeRecorder();
    const { page, calls } = await harness.open('launcher', native.answer);
    const of = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
    const controls = page.getByLabel('录音控制');
    await controls.getByRole('combobox', { name: '麦克风' }).waitFor();
    await expect.poll(() => controls.getByRole('combobox', { name: '麦克风' }).inputValue()).toBe('usb-mic');

    await controls.getByRole('radio', { name: '混合' }).click();
    await controls.getByRole('combobox', { name: '麦克风' }).selectOption('webcam');
    await controls.getByRole('button', { name: '开始录音' }).click();
    await controls.getByText('正在录音').waitFor();
    expect(of('start_meeting_recording')).toEqual([{ source: 'mixed', deviceId: 'webcam' }]);

    native.status = { ...native.status, elapsedMs: 65_000 };
    await controls.getByText('01:05').waitFor();
    await controls.getByRole('button', { name: '暂停' }).click();
    await controls.getByText('已暂停').waitFor();
    await controls.getByRole('button', { name: '继续' }).click();
    await controls.getByText('正在录音').waitFor();
    const listsBefore = of('list_meeting_recordings').length;
    await controls.getByRole('button', { name: '停止' }).click();
    await controls.getByRole('button', { name: '开始录音' }).waitFor();
    expect(of('pause_meeting_recording')).toEqual([{ sessionId: 1 }]);
    expect(of('resume_meeting_recording')).toEqual([{ sessionId: 1 }]);
    expect(of('stop_meeting_recording')).toEqual([{ sessionId: 1 }]);
    await expect.poll(() => of('list_meeting_recordings').length).toBeGreaterThan(listsBefore);

    // The system audio goes without a device.
    await controls.getByRole('radio', { name: '系统声音' }).click();
    expect(await controls.getByRole('combobox', { name: '麦克风' }).count()).toBe(0);
    await controls.getByRole('button', { name: '开始录音' }).click();
    await controls.getByText('正在录音').waitFor();
    expect(of('start_meeting_recording')[1]).toEqual({ source: 'system' });
    // The poll goes on while the session runs, each read after the last one answered.
    const polled = of('get_recording_status').length;
    await expect.poll(() => of('get_recording_status').length, { timeout: 15_000 }).toBeGreaterThanOrEqual(polled + 2);
    expect(native.mostInFlight).toBe(1);
    await page.close();
  });

  it('comes back to idle with the reason when the capture fails, and lists what it left', async () => {
    const native = new FakeRecorder();
    const { page, calls } = await harness.open('launcher', native.answer);
    const of = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
    const controls = page.getByLabel('录音控制');
    await controls.getByRole('button', { name: '开始录音' }).click();
    await controls.getByText('正在录音').waitFor();
    expect(of('start_meeting_recording')).toEqual([{ source: 'microphone', deviceId: 'usb-mic' }]);
    const listsBefore = of('list_meeting_recordings').length;
    native.status = { ...pinned.stop_meeting_recording, errorCode: 'meeting_capture_failed' };
    await controls.getByText(recordingProblemFor('meeting_capture_failed').text).waitFor();
    await controls.getByRole('button', { name: '开始录音' }).waitFor();
    await expect.poll(() => of('list_meeting_recordings').length).toBeGreaterThan(listsBefore);

    native.refusals.start_meeting_recording = 'meeting_disk_space_low';
    await controls.getByRole('button', { name: '开始录音' }).click();
    await controls.getByText(recordingProblemFor('meeting_disk_space_low').text).waitFor();
    await page.close();
  });

  it('offers no system audio while there is none, and says why', async () => {
    const native = new FakeRecorder();
    native.systemAvailable = false;
    const { page } = await harness.open('launcher', native.answer);
    const controls = page.getByLabel('录音控制');
    await controls.getByText('没有可录制的系统声音：未找到扬声器或耳机。').waitFor();
    expect(await controls.getByRole('radio', { name: '系统声音' }).isDisabled()).toBe(true);
    expect(await controls.getByRole('radio', { name: '混合' }).isDisabled()).toBe(true);
    expect(await controls.getByRole('radio', { name: '麦克风' }).getAttribute('aria-checked')).toBe('true');
    await page.close();
  });
});
