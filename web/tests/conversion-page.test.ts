// The workbench's conversion page against a fake native side that answers from the fixture the native
// tests check against the real commands: choosing files, both modes, progress with its cancel, the outputs,
// refusals in words and the drag gesture's switch.
import { readdirSync, readFileSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { FALLBACK_TEXT, formatSize, outputsOf, problemFor } from '../src/conversion/messages';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const FIXTURE = JSON.parse(readFileSync(new URL('./conversion-fixture.json', import.meta.url), 'utf8'));

class FakeConversion {
  status = structuredClone(FIXTURE.status);
  selection: unknown = FIXTURE.selection;
  channel = -1;
  refuse: Record<string, string> = {};
  // Holds the answers of status reads, each with the status as it was when the read came.
  statusHeld: Promise<void> | null = null;
  answer = (command: string, args: Record<string, unknown>): FakeAnswer | Promise<FakeAnswer> => {
    if (command === 'get_workbench_page') return ok({ page: 'conversion', revision: 1 });
    if (this.refuse[command]) return refuse(this.refuse[command]);
    switch (command) {
      case 'get_conversion_status': {
        const status = ok(this.status);
        return this.statusHeld ? this.statusHeld.then(() => status) : status;
      }
      case 'get_conversion_gesture_setting':
        return ok(this.status.gestureEnabled);
      case 'set_conversion_gesture_setting':
        this.status.gestureEnabled = args.enabled;
        return ok(args.enabled);
      case 'select_conversion_files':
        this.status.files = this.selection;
        this.status.last = null;
        return ok(this.selection);
      case 'run_file_conversion':
        this.channel = Number(args.onProgress);
        this.status.busy = true;
        return ok(null);
      case 'prepare_conversion_components':
        this.channel = Number(args.onProgress);
        this.status.busy = true;
        return ok(null);
      case 'cancel_file_conversion':
      case 'open_conversion_result':
        return ok(null);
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

// The native side sends each status as compact JSON text.
const send = (page: Page, channel: number, message: unknown) =>
  page.evaluate(([id, text]) => window.__TAVOLET_IPC__!.channel(id as number, text), [channel, JSON.stringify(message)] as const);

// Does `act` and returns the arguments of the `command` call it made, once the call has reached the fake: a
// click returns before its call does, and the channel the fake sends on is the one that call named.
async function callOf(calls: { command: string; args: Record<string, unknown> }[], command: string, act: () => Promise<void>) {
  const made = () => calls.filter((c) => c.command === command);
  const before = made().length;
  await act();
  await expect.poll(() => made().length).toBe(before + 1);
  return made().at(-1)!.args;
}

describe('the texts of the conversion page', () => {
  it.each([
    [999_999_999, '1000.0 MB'],
    [1_000_000_000, '1.00 GB'],
    [78_558_335, '78.6 MB'],
  ])('%i bytes read %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));
  it('counts the outputs of all entries as one list', () => {
    const last = { kind: 'complete', files: [{ outputs: ['/a.jpg'] }, { outputs: [5, '/b.jpg'] }] } as never;
    expect(outputsOf(last)).toEqual([
      { path: '/a.jpg', index: 0 },
      { path: '/b.jpg', index: 2 },
    ]);
    expect(problemFor('conversion_cancelled').text).toBe('已取消，原文件已保留');
    expect(problemFor('conversion_strange')).toEqual({ text: FALLBACK_TEXT });
  });
  // The codes the native side of these commands and its worker can answer, read out of their sources (the
  // donut's commands and codes have a page and words of their own; "conversion_gesture" names a log module).
  const native = new URL('../../src/conversion/', import.meta.url);
  const sources = readdirSync(native, { recursive: true, encoding: 'utf8' }).filter(
    (name) => /\.(cpp|h)$/.test(name) && !name.endsWith('donut.cpp') && !name.endsWith('donut.h'),
  );
  const codes = new Set<string>();
  for (const name of sources)
    for (const match of readFileSync(new URL(name, native), 'utf8').matchAll(/"((?:conversion|update)_[a-z_]+)"/g))
      if (match[1] !== 'conversion_gesture' && !match[1].startsWith('conversion_donut_')) codes.add(match[1]);
  it('finds the native codes', () => expect(codes.size).toBeGreaterThan(20));
  it.each([...codes].sort())('%s has a sentence of its own', (code) => {
    const { text, code: shown } = problemFor(code);
    expect(shown).toBeUndefined();
    expect(text).not.toBe(FALLBACK_TEXT);
    expect(text).not.toMatch(/[a-z]+_[a-z_]+/);
  });
  it('gives the size refusal its words', () => expect(problemFor('conversion_input_invalid').text).toBe('文件超过 4 GB，暂不支持转换'));
});

describe('the conversion page', () => {
  it('prepares the chosen components with a byte bar, then reads the status again', async () => {
    const native = new FakeConversion();
    const { page, calls } = await harness.open('launcher', native.answer);
    // core is not offered on its own; an installed component is ticked, disabled and ready.
    const installed = page.getByRole('switch', { name: '音视频转换' });
    await installed.waitFor();
    expect(await installed.getAttribute('aria-checked')).toBe('true');
    expect(await installed.isDisabled()).toBe(true);
    expect(await page.getByRole('switch', { name: '高级转换核心' }).count()).toBe(0);
    // Only core is missing at first; choosing 7zip adds its size.
    const [core, zip] = FIXTURE.status.components;
    await page.getByRole('button', { name: `下载并准备 ${formatSize(core.downloadBytes)}` }).waitFor();
    await page.getByRole('switch', { name: '压缩包转换' }).click();
    expect(await page.getByRole('switch', { name: '压缩包转换' }).getAttribute('aria-checked')).toBe('true');
    const prepare = page.getByRole('button', { name: `下载并准备 ${formatSize(core.downloadBytes + zip.downloadBytes)}` });
    expect(await callOf(calls, 'prepare_conversion_components', () => prepare.click())).toEqual({
      ids: ['core', '7zip'],
      onProgress: native.channel,
    });
    await send(page, native.channel, FIXTURE.preparing);
    await page.getByRole('progressbar', { name: '下载进度' }).waitFor();
    await page
      .getByText(`正在准备 压缩包转换 ${formatSize(FIXTURE.preparing.downloadedBytes)} / ${formatSize(FIXTURE.preparing.totalBytes)}`)
      .waitFor();
    await send(page, native.channel, FIXTURE.verifying);
    await page.getByText('正在校验组件…').waitFor();
    // core's files are in, but nothing is ready until the preparation has verified what was chosen.
    native.status.components[0].installed = true;
    const before = calls.filter((c) => c.command === 'get_conversion_status').length;
    await emit(page, 'conversion://changed', null);
    await expect.poll(() => calls.filter((c) => c.command === 'get_conversion_status').length).toBeGreaterThan(before);
    await page.getByText('准备更多格式').waitFor();
    expect(await page.getByText('高级转换已就绪').count()).toBe(0);
    native.status.busy = false;
    native.status.components[0].installed = true;
    native.status.components[1].installed = true;
    native.status.last = FIXTURE.prepared;
    await send(page, native.channel, FIXTURE.prepared);
    await page.getByText('已准备好，可识别文件格式').waitFor();
    await page.getByText('高级转换已就绪').waitFor();
    expect(await page.getByRole('button', { name: /下载并准备/ }).count()).toBe(0);
    await page.close();
  });

  it('cancels a preparation and says why it ended', async () => {
    const native = new FakeConversion();
    const { page, calls } = await harness.open('launcher', native.answer);
    await callOf(calls, 'prepare_conversion_components', () => page.getByRole('button', { name: /下载并准备/ }).click());
    await send(page, native.channel, FIXTURE.preparing);
    await page.getByRole('button', { name: '取消' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'cancel_file_conversion').length).toBe(1);
    native.status.busy = false;
    await send(page, native.channel, FIXTURE.error);
    await page.getByRole('alert').getByText('已取消，原文件已保留').waitFor();
    // A refused request says so in words and leaves the button.
    native.refuse.prepare_conversion_components = 'conversion_busy';
    await page.getByRole('button', { name: /下载并准备/ }).click();
    await page.getByRole('alert').getByText('当前任务尚未结束').waitFor();
    await page.close();
  });

  it('chooses files, converts images with progress and opens an output', async () => {
    const native = new FakeConversion();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('button', { name: /选择要转换的文件/ }).click();
    await page.getByText('已选 2 个文件').waitFor();
    expect(calls.find((c) => c.command === 'select_conversion_files')?.args).toEqual({ paths: null });
    // Only image names: the image mode stays, its targets need no component.
    expect(await page.getByRole('radio', { name: '图片转换' }).getAttribute('aria-checked')).toBe('true');
    await page.getByText('无需下载组件').waitFor();

    const run = await callOf(calls, 'run_file_conversion', () => page.getByRole('button', { name: 'JPG', exact: true }).click());
    expect(run).toEqual({ target: 'jpg', advanced: false, onProgress: native.channel });
    await page.getByRole('progressbar', { name: '转换进度' }).waitFor();
    await send(page, native.channel, FIXTURE.progress);
    await page.getByText('50%').waitFor();
    // A read of the busy status, answered only after the run has ended: the result stays.
    let release = () => {};
    native.statusHeld = new Promise<void>((done) => (release = done));
    native.status.last = FIXTURE.progress;
    const reads = calls.filter((c) => c.command === 'get_conversion_status').length;
    await expect.poll(() => calls.filter((c) => c.command === 'get_conversion_status').length).toBeGreaterThan(reads);
    native.status = { ...structuredClone(native.status), busy: false, last: FIXTURE.complete };
    native.statusHeld = null;
    await send(page, native.channel, FIXTURE.complete);
    await page.getByRole('button', { name: /logo\.jpg/ }).waitFor();
    release();
    await answersRead(page, 'get_conversion_status');
    expect(await page.getByRole('button', { name: /logo\.jpg/ }).count()).toBe(1);
    await page.getByRole('button', { name: /logo\.jpg/ }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'open_conversion_result').map((c) => c.args)).toEqual([{ index: 1 }]);
    expect(await page.getByRole('progressbar').count()).toBe(0);
    await page.close();
  });

  it('turns to more formats for other files, inspects them and cancels a run', async () => {
    const native = new FakeConversion();
    native.selection = FIXTURE.advancedSelection;
    native.status.components[0].installed = true;
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByText('高级转换已就绪').waitFor();
    await page.getByText('可离线使用').waitFor();
    await page.getByRole('button', { name: /选择要转换的文件/ }).click();
    await page.getByText('已选 1 个文件').waitFor();
    expect(await page.getByRole('radio', { name: '更多格式' }).getAttribute('aria-checked')).toBe('true');
    const inspect = await callOf(calls, 'run_file_conversion', () => page.getByRole('button', { name: '识别可转换格式' }).click());
    expect(inspect).toMatchObject({ target: '__inspect', advanced: true });
    await send(page, native.channel, { kind: 'formats', formats: [{ id: 'mp3', name: 'MP3' }, { id: 'flac', name: 'FLAC' }] });
    expect(await callOf(calls, 'run_file_conversion', () => page.getByRole('button', { name: 'MP3' }).click())).toMatchObject({ target: 'mp3', advanced: true });
    await page.getByRole('button', { name: '取消' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'cancel_file_conversion').length).toBe(1);
    await send(page, native.channel, FIXTURE.error);
    await page.getByRole('alert').getByText('已取消，原文件已保留').waitFor();
    // A worker that cannot be sandboxed never runs, and the page says so in words.
    await callOf(calls, 'run_file_conversion', () => page.getByRole('button', { name: 'MP3' }).click());
    await send(page, native.channel, { kind: 'error', code: 'conversion_sandbox_unavailable', files: [] });
    await page.getByRole('alert').getByText(/无法启动隔离的转换环境.*未进行转换/).waitFor();
    await page.close();
  });

  it('shows a run the donut started while the page was idle, its percentage and why a file failed', async () => {
    const native = new FakeConversion();
    native.status.components[0].installed = true;
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByText('高级转换已就绪').waitFor();
    expect(await page.getByRole('progressbar', { name: '转换进度' }).count()).toBe(0);
    // The donut starts a run: the page hears of it and follows the status.
    native.status.busy = true;
    native.status.files = FIXTURE.advancedSelection;
    native.status.last = { kind: 'progress', progress: 0.37, files: [] };
    await emit(page, 'conversion://changed', null);
    const bar = page.getByRole('progressbar', { name: '转换进度' });
    await bar.waitFor();
    await page.getByText('37%').waitFor();
    // The worker's progress lines move the bar while the file is still being converted.
    native.status.last = { kind: 'progress', progress: 0.81, files: [] };
    await page.getByText('81%').waitFor();
    expect(Number(await bar.getAttribute('aria-valuenow'))).toBeCloseTo(0.81);
    native.status.busy = false;
    native.status.last = {
      kind: 'complete',
      progress: 1,
      files: [
        { source: '/home/u/fake.mp3', state: 'failed', progress: 1, outputs: [], errorCode: 'conversion_source_mismatch' },
        { source: '/home/u/bad.wav', state: 'failed', progress: 1, outputs: [], errorCode: 'conversion_engine_failed' },
      ],
    };
    await page.getByText('fake.mp3：文件内容与扩展名不符，无法按这种格式读取，请确认文件完好').waitFor();
    await page.getByText('bad.wav：转换未完成，请更换格式后重试').waitFor();
    expect(await bar.count()).toBe(0);
    expect(calls.filter((c) => c.command === 'run_file_conversion')).toEqual([]);
    await page.close();
  });

  it('says why a choice was refused, shows the components and switches the gesture', async () => {
    const native = new FakeConversion();
    native.refuse.select_conversion_files = 'conversion_file_selection_failed';
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByText('准备更多格式').waitFor();
    await page.getByText(formatSize(FIXTURE.status.components[0].downloadBytes), { exact: true }).waitFor();
    await page.getByText('已就绪').waitFor();
    await page.getByRole('button', { name: /选择要转换的文件/ }).click();
    await page.getByRole('alert').getByText('无法打开文件选择窗口，请重试').waitFor();
    expect(await page.getByText(/conversion_/).count()).toBe(0);
    const gesture = page.getByRole('switch', { name: '拖拽转换' });
    expect(await gesture.getAttribute('aria-checked')).toBe('true');
    await gesture.click();
    await expect.poll(() => gesture.getAttribute('aria-checked')).toBe('false');
    await expect.poll(() => calls.filter((c) => c.command === 'set_conversion_gesture_setting').map((c) => c.args)).toEqual([{ enabled: false }]);
    await page.close();
  });
});
