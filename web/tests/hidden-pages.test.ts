// Every workbench page that reads its state in a loop, on fake time: hidden by "workbench://hidden" it asks
// nothing for 10 s, shown again by the next present it reads once at once, and a read in flight when it hides
// starts no next one. A hidden workbench stays loaded all day; a page that kept asking would wake the program
// all day for nobody.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const ANSWERS = resolve(import.meta.dirname, '../../tests/meeting/answers');
const recording = JSON.parse(readFileSync(resolve(ANSWERS, 'recording_answers.json'), 'utf8'));
const records = JSON.parse(readFileSync(resolve(ANSWERS, 'list_meeting_recordings.json'), 'utf8'));
const conversion = JSON.parse(readFileSync(new URL('./conversion-fixture.json', import.meta.url), 'utf8'));

const HEALTH = {
  settings: {
    water: { enabled: false, minutes: 45 },
    movement: { enabled: true, minutes: 60 },
    eyes: { enabled: false, minutes: 90 },
    muted: false,
  },
  mode: 'work',
  remainingSeconds: 1500,
  durationSeconds: 1500,
  running: true,
  today: { focusMs: 0, completed: 0, water: 0, movement: 0, eyes: 0 },
  revision: 10,
  timerTitle: '时间到了，休息一下吧',
};
const OCR_DOWNLOADING = {
  phase: 'downloading',
  installed: false,
  modelId: 'paddle-v5-mobile-20261007',
  downloadBytes: 21_509_645,
  downloadedBytes: 1_000_000,
  diskBytes: 0,
  autoPreparePaused: false,
  failureReason: null,
};
const TRANSLATION_PREPARING = { provider: 'Firefox 本地翻译', installed: false, downloadBytes: 75_000_000, diskBytes: 0, phase: 'preparing' };

// What the recorder page reads besides its status.
const RECORDER_OTHERS = {
  list_meeting_recordings: records,
  list_recording_input_devices: recording.list_recording_input_devices,
  get_recording_source_availability: { systemAvailable: true },
  get_voice_status: { sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null },
};

type Case = {
  page: string;
  // The command of the page's loop, its answer (a state that keeps the loop going), and the page's period.
  poll: string;
  state: unknown;
  periodMs: number;
  others?: Record<string, unknown>;
};
const CASES: [string, Case][] = [
  ['health', { page: 'health', poll: 'get_health_status', state: HEALTH, periodMs: 1000 }],
  [
    'recorder',
    {
      page: 'recorder',
      poll: 'get_recording_status',
      state: recording.get_recording_status,
      periodMs: 1000,
      others: RECORDER_OTHERS,
    },
  ],
  [
    'recorder while a recording runs',
    {
      page: 'recorder',
      poll: 'get_recording_status',
      state: recording.start_meeting_recording,
      periodMs: 1000,
      others: RECORDER_OTHERS,
    },
  ],
  [
    'conversion while a run is busy',
    {
      page: 'conversion',
      poll: 'get_conversion_status',
      state: { ...conversion.status, busy: true },
      periodMs: 750,
      others: { get_conversion_gesture_setting: false },
    },
  ],
  ['settings while the OCR models download', { page: 'settings', poll: 'get_local_ocr_status', state: OCR_DOWNLOADING, periodMs: 500 }],
  [
    'settings while the translation models are prepared',
    { page: 'settings', poll: 'get_local_translation_status', state: TRANSLATION_PREPARING, periodMs: 2000 },
  ],
];

// Answers the loop's command from the case (held while `hold` is set), the presented page, and every other
// command with the case's answer.
class FakeNative {
  reads = 0;
  inFlight = 0;
  private release: (() => void) | null = null;
  hold = false;
  constructor(private readonly c: Case) {}
  answer = async (command: string): Promise<FakeAnswer> => {
    if (command === 'get_workbench_page') return ok({ page: this.c.page, revision: 1 });
    if (command === this.c.poll) {
      this.reads++;
      this.inFlight++;
      if (this.hold) await new Promise<void>((done) => (this.release = done));
      this.inFlight--;
      return ok(this.c.state);
    }
    // The rest of the page is not what this test looks at: it hears a refusal, which every page words.
    return this.c.others && command in this.c.others ? ok(this.c.others[command]) : refuse('not_in_this_test');
  };
  letGo() {
    this.hold = false;
    this.release?.();
    this.release = null;
  }
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);
// A request of its own from the page, answered after every request the page sent before it has reached the
// fake: what the page asked until now is counted.
// Preact runs a page's effects after the next frame, which fake time holds too: the test lets a frame pass
// (far less than any page's period) after each notice.
const notify = async (page: Page, event: string, payload: unknown) => {
  await emit(page, event, payload);
  await page.clock.runFor(50);
};
const settle = (page: Page) => page.evaluate(() => fetch('/__ipc/settle_probe', { method: 'POST', body: '{}' }).then(() => undefined));

// Moves fake time on in `steps` steps of `ms`, letting what each step asked reach the fake.
const pass = async (page: Page, steps: number, ms: number) => {
  for (let i = 0; i < steps; i++) {
    await page.clock.runFor(ms);
    await settle(page);
  }
};

// Opens the page on fake time and waits for its loop's first read; from then on time moves only when the
// test moves it. The fake clock belongs to the browser context: the last case left it paused.
const openOnFakeTime = async (native: FakeNative) => {
  const { page } = await harness.open('launcher', native.answer, 'index.html', undefined, (p) => p.clock.install());
  await page.clock.resume();
  await expect.poll(() => native.reads, { timeout: 20_000 }).toBeGreaterThan(0);
  await page.clock.pauseAt(Date.now() + 60_000);
  await settle(page);
  return page;
};

describe('a hidden workbench page asks nothing', () => {
  it.each(CASES)('%s', async (_name, c) => {
    const native = new FakeNative(c);
    const page = await openOnFakeTime(native);
    try {
      // The loop runs while the page is shown.
      await pass(page, 3, c.periodMs);
      const shownReads = native.reads;
      expect(shownReads).toBeGreaterThan(1);

      await notify(page, 'workbench://hidden', null);
      await settle(page);
      const hiddenAt = native.reads;
      await pass(page, 10, 1000);
      expect(native.reads).toBe(hiddenAt);

      await notify(page, 'workbench://page', { page: c.page, revision: 2 });
      await settle(page);
      expect(native.reads).toBe(hiddenAt + 1);

      // A read held in flight while the page hides: once it is answered, nothing follows it.
      native.hold = true;
      await page.clock.runFor(c.periodMs);
      await expect.poll(() => native.inFlight).toBe(1);
      await notify(page, 'workbench://hidden', null);
      native.letGo();
      await expect.poll(() => native.inFlight).toBe(0);
      await settle(page);
      const heldAt = native.reads;
      await pass(page, 10, 1000);
      expect(native.reads).toBe(heldAt);
    } finally {
      await page.close();
    }
  }, 60_000);
});

describe('a hidden recorder page', () => {
  it('hears the native end of a recording that failed out of sight without asking for anything', async () => {
    const [, recorder] = CASES.find(([name]) => name === 'recorder while a recording runs')!;
    const native = new FakeNative(recorder);
    const listed: string[] = [];
    const answer = native.answer;
    native.answer = async (command: string) => {
      listed.push(command);
      return answer(command);
    };
    const page = await openOnFakeTime(native);
    try {
      await expect.poll(() => page.getByRole('button', { name: '停止' }).count()).toBe(1);
      await notify(page, 'workbench://hidden', null);
      await settle(page);
      const hiddenAt = native.reads;
      const listsBefore = listed.filter((c) => c === 'list_meeting_recordings').length;
      await notify(page, 'meeting-recording-ended', {
        sessionId: null,
        phase: 'idle',
        elapsedMs: 0,
        source: null,
        errorCode: 'meeting_capture_failed',
      });
      await pass(page, 5, 1000);
      expect(native.reads).toBe(hiddenAt);
      // The library reads its list again for the audio the capture left.
      expect(listed.filter((c) => c === 'list_meeting_recordings').length).toBeGreaterThan(listsBefore);
      await expect.poll(() => page.getByText('录音中断了', { exact: false }).count()).toBe(1);
      await expect.poll(() => page.getByRole('button', { name: '开始录音' }).count()).toBe(1);
    } finally {
      await page.close();
    }
  }, 60_000);
});
