// The recorder page's transcription controls against a fake native side that serves the answers the native
// tests pin (tests/meeting/answers): every control is pressed and seen to call its command, the refusals
// read as words, and the page reads again when a transcription changes.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { availabilityReason, exportFailureText, jobFailure, transcriptionProblemFor } from '../src/recorder/transcription/messages';
import { answersRead, callsMade, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { voiceSettings } from './voice-fixture';

const ANSWERS = resolve(import.meta.dirname, '../../tests/meeting/answers');
const pinned = (name: string) => JSON.parse(readFileSync(resolve(ANSWERS, name), 'utf8'));

const status = (phase: string, completed: number, total: number, polished = 0, errorCode: string | null = null) => ({
  recordId: 'm-1a2b-3',
  phase,
  completedSegments: completed,
  polishedSegments: polished,
  totalSegments: total,
  errorCode,
});

class FakeTranscription {
  records: Array<Record<string, unknown>> = [
    ...pinned('list_meeting_recordings.json'),
    { id: 'm-1a2b-3', title: '项目复盘', status: 'saved', durationMs: 150000, bytes: 4800044, createdAtMs: 1760000002000, fileExt: 'wav', transcription: null },
  ];
  availability = pinned('get_meeting_transcription_availability.json');
  detail = pinned('get_meeting_transcription.json');
  refusals: Record<string, string> = {};
  exported: boolean = true;
  // The page the workbench presents; a switch is announced to the page before it is answered, as the
  // native side does.
  page: Page | null = null;
  presented = 'recorder';
  revision = 1;
  answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    if (command === 'get_workbench_page') return ok({ page: this.presented, revision: this.revision });
    if (command === 'get_voice_status') return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
    if (this.refusals[command]) return refuse(this.refusals[command]);
    switch (command) {
      case 'switch_workbench_page':
        this.presented = String(args.page);
        this.revision += 1;
        await this.page?.evaluate((notice) => window.__TAVOLET_IPC__!.event('workbench://page', notice), { page: this.presented, revision: this.revision });
        return ok({ page: this.presented, revision: this.revision });
      case 'get_voice_settings':
        return ok(voiceSettings('self_hosted'));
      case 'get_ai_provider_settings':
        return ok({ serviceSource: 'custom', providerId: 'openai', providerLabel: 'OpenAI', endpoint: '', model: 'gpt-5-mini', credentialConfigured: false, credentialIssue: 'missing' });
      case 'list_meeting_recordings':
        return ok(this.records);
      case 'get_meeting_transcription_availability':
        return ok(this.availability);
      case 'get_meeting_transcription':
        return ok(this.detail);
      case 'export_meeting_transcription':
        return ok(this.exported);
      case 'start_meeting_transcription':
      case 'resume_meeting_transcription':
      case 'cancel_meeting_transcription':
      case 'retry_meeting_polishing':
      case 'generate_meeting_minutes':
      case 'copy_meeting_transcription':
      case 'send_meeting_text_to_ai':
        return ok(null);
      default:
        return refuse('not_in_this_test');
    }
  };
  set(job: unknown) {
    this.records = this.records.map((r) => (r.id === 'm-1a2b-3' ? { ...r, transcription: job } : r));
  }
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const row = (page: Page, title: string) => page.locator('.recorder-row', { hasText: title });
const button = (page: Page, name: string) => row(page, '项目复盘').getByRole('button', { name, exact: true });
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);
// The settings section that holds the focus: a link to a section brings it into view with the focus on its
// first control, not the page's top.
const focusedSection = (page: Page) => page.evaluate(() => document.activeElement?.closest('section')?.getAttribute('aria-labelledby'));
// Back to the recorder, as the rail does.
const backToRecorder = async (native: FakeTranscription) => {
  native.presented = 'recorder';
  native.revision += 1;
  await native.page!.evaluate((notice) => window.__TAVOLET_IPC__!.event('workbench://page', notice), { page: 'recorder', revision: native.revision });
};

describe('the words of the transcription controls', () => {
  it('names the reason a recording cannot be transcribed', () => {
    expect(availabilityReason('voice_local_model_not_installed')).toContain('本地语音识别模型');
    expect(availabilityReason('something_else')).toContain('something_else');
    expect(availabilityReason(null)).toBe('');
  });
  it('has dedicated messages for long texts, a busy chat and exports', () => {
    expect(transcriptionProblemFor('meeting_ai_text_too_long').text).toContain('18000');
    expect(transcriptionProblemFor('quick_ai_busy').text).toContain('快捷 AI 正在回答');
    expect(transcriptionProblemFor('meeting_minutes_input_invalid').text).toContain('纪要');
    expect(transcriptionProblemFor('ai_account_not_configured').text).toContain('配置');
    expect(exportFailureText('meeting_export_too_large')).toBe('文字过大，无法导出');
    expect(exportFailureText('text_export_write_failed')).toBe('文字导出失败，请重试');
  });

  it('says why a job failed in words of its own stage, and where to mend it', () => {
    for (const [phase, code, words, section] of [
      ['failed', 'voice_provider_connect_failed', '转写失败：连不上语音识别服务', 'voice'],
      ['failed', 'voice_provider_auth_failed', '转写失败：语音识别服务拒绝了 API 密钥', 'voice'],
      ['failed', 'voice_transcript_empty', '转写失败：录音里没有识别到说话声', undefined],
      ['failed', 'voice_local_model_not_installed', '转写失败：本地语音识别模型还没有安装', 'voice'],
      ['failed', 'meeting_transcription_failed', '转写失败：没能读取录音文件', undefined],
      ['polish_failed', 'ai_provider_not_configured', '润色失败：还没有配置 AI 服务', 'ai-provider'],
      // The minutes share the model's codes: a polishing failure never speaks of minutes.
      ['polish_failed', 'ai_request_timeout', '润色失败：AI 服务太久没有回答', undefined],
      ['polish_failed', 'ai_output_limit_reached', '润色失败：AI 服务的回答超出了长度上限', undefined],
    ] as const) {
      const failure = jobFailure(phase, code)!;
      expect(failure.text, code).toContain(words);
      expect(failure.text, code).not.toContain('纪要');
      expect(failure.section, code).toBe(section);
    }
    expect(jobFailure('failed', 'meeting_unheard_of')).toEqual({ text: '转写失败：操作没有完成，请稍后再试。', section: undefined, code: 'meeting_unheard_of' });
    expect(jobFailure('completed', null)).toBeNull();
  });
});

describe('the transcription controls', () => {
  it('starts, cancels, resumes and retries from the row as the job moves', async () => {
    const native = new FakeTranscription();
    const { page, calls } = await harness.open('launcher', native.answer);
    const of = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
    await button(page, '转文字').click();
    await expect.poll(() => of('start_meeting_transcription')).toEqual([{ id: 'm-1a2b-3' }]);

    native.set(status('recognizing', 1, 3));
    await answersRead(page);
    const [listed, asked] = [await callsMade(page, 'list_meeting_recordings'), await callsMade(page, 'get_meeting_transcription_availability')];
    await emit(page, 'meeting-transcription-updated', 'm-1a2b-3');
    await row(page, '项目复盘').getByRole('progressbar', { name: '转写进度' }).waitFor();
    expect(await row(page, '项目复盘').textContent()).toContain('正在识别 1/3');
    // One reading of the list and of the availability for the whole page, however many rows it has (in
    // account mode each availability asks the service).
    await answersRead(page);
    expect(await callsMade(page, 'list_meeting_recordings')).toBe(listed + 1);
    expect(await callsMade(page, 'get_meeting_transcription_availability')).toBe(asked + 1);
    // Each stored segment announces itself: the count rises while the run goes on.
    native.set(status('recognizing', 2, 3));
    await emit(page, 'meeting-transcription-updated', 'm-1a2b-3');
    await expect.poll(() => row(page, '项目复盘').textContent()).toContain('正在识别 2/3');
    await button(page, '取消').click();
    await expect.poll(() => of('cancel_meeting_transcription')).toEqual([{ id: 'm-1a2b-3' }]);

    // Each phase is waited for by its own words: 继续 shows in all four, so it says nothing of the update.
    for (const [phase, words, polishAgain] of [
      ['interrupted', '转写已中断', 1],
      ['cancelled', '转写已取消', 0],
      ['failed', '转写失败', 0],
      ['polish_failed', '润色失败', 1],
    ] as const) {
      native.set(status(phase, 3, 3));
      await emit(page, 'meeting-transcription-updated', 'm-1a2b-3');
      await expect.poll(() => row(page, '项目复盘').textContent()).toContain(words);
      await button(page, '继续').waitFor();
      expect(await button(page, '重新整理').count(), phase).toBe(polishAgain);
    }
    await button(page, '继续').click();
    await expect.poll(() => of('resume_meeting_transcription')).toEqual([{ id: 'm-1a2b-3' }]);
    await button(page, '重新整理').click();
    await expect.poll(() => of('retry_meeting_polishing')).toEqual([{ id: 'm-1a2b-3' }]);
    native.set(status('polish_failed', 2, 3));
    await emit(page, 'meeting-transcription-updated', 'm-1a2b-3');
    await expect.poll(() => button(page, '重新整理').count()).toBe(0);
    await page.close();
  });

  it('shows the three texts and copies, hands over, summarises and exports the chosen one', async () => {
    const native = new FakeTranscription();
    native.set(status('completed', 3, 3, 2));
    const { page, calls } = await harness.open('launcher', native.answer);
    const of = (command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
    await button(page, '查看文字').click();
    const text = row(page, '项目复盘').locator('.recorder-transcript-text');
    await expect.poll(() => text.textContent()).toBe('第一句\n\n第三句');
    await button(page, '复制').click();
    await expect.poll(() => of('copy_meeting_transcription')).toEqual([{ id: 'm-1a2b-3', version: 'raw' }]);
    await row(page, '项目复盘').getByRole('radio', { name: '整理稿' }).click();
    await expect.poll(() => text.textContent()).toBe('整理后的第一句\n整理后的第三句');
    await button(page, '发送到快捷 AI').click();
    await expect.poll(() => of('send_meeting_text_to_ai')).toEqual([{ id: 'm-1a2b-3', version: 'polished' }]);
    await row(page, '项目复盘').getByRole('radio', { name: '纪要' }).click();
    // Minutes are drawn from their Markdown, not shown as its marks.
    const minutes = row(page, '项目复盘').locator('.recorder-minutes');
    await expect.poll(() => minutes.locator('.md-heading').textContent()).toBe('议题');
    expect(await minutes.locator('li').textContent()).toBe('第一句');
    expect(await minutes.textContent()).not.toContain('##');
    await button(page, '生成纪要').click();
    await expect.poll(() => of('generate_meeting_minutes')).toEqual([{ id: 'm-1a2b-3' }]);
    await button(page, '导出 md').click();
    await expect.poll(() => row(page, '项目复盘').textContent()).toContain('文字已导出');
    native.exported = false;
    await button(page, '导出 txt').click();
    await expect.poll(() => row(page, '项目复盘').textContent()).toContain('已取消导出');
    expect(of('export_meeting_transcription')).toEqual([
      { id: 'm-1a2b-3', version: 'minutes', format: 'md' },
      { id: 'm-1a2b-3', version: 'minutes', format: 'txt' },
    ]);
    native.refusals.export_meeting_transcription = 'meeting_export_too_large';
    await button(page, '导出 md').click();
    await expect.poll(() => row(page, '项目复盘').textContent()).toContain('文字过大，无法导出');
    native.refusals.send_meeting_text_to_ai = 'quick_ai_busy';
    await button(page, '发送到快捷 AI').click();
    await expect.poll(() => row(page, '项目复盘').textContent()).toContain('快捷 AI 正在回答');

    // Failed minutes keep the last ones readable and say why, with the way to the AI settings where they
    // mend it; a code no sentence knows stays in small print.
    for (const [code, words, link] of [
      ['ai_provider_not_configured', '还没有配置 AI 服务', 1],
      ['ai_request_timeout', '纪要生成超时了', 0],
      ['ai_unheard_of', '操作没有完成', 0],
    ] as const) {
      native.detail = { ...native.detail, minutes: { phase: 'failed', text: '## 议题\n- 第一句', errorCode: code } };
      await emit(page, 'meeting-transcription-updated', 'm-1a2b-3');
      const line = row(page, '项目复盘').locator('.recorder-failure');
      await expect.poll(() => line.textContent()).toContain(words);
      expect(await line.getByRole('button', { name: '打开 AI 设置' }).count(), code).toBe(link);
      expect(await line.locator('.ui-problem-code').count(), code).toBe(code === 'ai_unheard_of' ? 1 : 0);
      expect(await minutes.locator('.md-heading').textContent()).toBe('议题');
    }

    native.detail = { ...native.detail, minutes: { phase: 'generating', text: '', errorCode: null } };
    const before = of('get_meeting_transcription').length;
    await emit(page, 'meeting-transcription-updated', 'm-1a2b-3');
    await expect.poll(() => of('get_meeting_transcription').length).toBeGreaterThan(before);
    await row(page, '项目复盘').getByText('正在生成纪要…').first().waitFor();
    expect(await button(page, '生成纪要').isDisabled()).toBe(true);
    await page.close();
  });

  it('says once why it cannot transcribe and leads to the voice settings', async () => {
    const native = new FakeTranscription();
    native.records.push({ ...native.records[native.records.length - 1], id: 'm-1a2b-4', title: '周例会' });
    native.availability = { engineMode: 'local', available: false, busy: false, reason: 'voice_local_model_not_installed' };
    const { page, calls } = await harness.open('launcher', native.answer);
    native.page = page;
    const hint = page.getByText('本地语音识别模型还没有安装', { exact: false });
    await hint.first().waitFor();
    expect(await hint.count()).toBe(1);
    expect(await row(page, '项目复盘').getByText('本地语音识别模型', { exact: false }).count()).toBe(0);
    // Above the rows it explains.
    const hintBox = await page.locator('.recorder-hint').boundingBox();
    const firstRow = await page.locator('.recorder-row').first().boundingBox();
    expect(hintBox!.y + hintBox!.height).toBeLessThanOrEqual(firstRow!.y);
    expect(await button(page, '转文字').isDisabled()).toBe(true);
    await page.locator('.recorder-hint').getByRole('button', { name: '打开语音设置' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'switch_workbench_page').map((c) => c.args)).toEqual([{ page: 'settings' }]);
    await expect.poll(() => focusedSection(page)).toBe('settings-voice');
    await page.close();
  });

  it('says why a job failed and where to mend it', async () => {
    const native = new FakeTranscription();
    native.set(status('failed', 1, 3, 0, 'voice_provider_connect_failed'));
    const { page, calls } = await harness.open('launcher', native.answer);
    native.page = page;
    const switches = () => calls.filter((c) => c.command === 'switch_workbench_page').map((c) => c.args);
    const failure = row(page, '项目复盘').getByRole('alert');
    await expect.poll(() => failure.textContent()).toContain('转写失败：连不上语音识别服务');
    await failure.getByRole('button', { name: '打开语音设置' }).click();
    await expect.poll(switches).toEqual([{ page: 'settings' }]);
    await expect.poll(() => focusedSection(page)).toBe('settings-voice');

    native.set(status('polish_failed', 3, 3, 0, 'ai_provider_not_configured'));
    await backToRecorder(native);
    await expect.poll(() => failure.textContent()).toContain('润色失败：还没有配置 AI 服务');
    await failure.getByRole('button', { name: '打开 AI 设置' }).click();
    await expect.poll(switches).toEqual([{ page: 'settings' }, { page: 'settings' }]);
    await expect.poll(() => focusedSection(page)).toBe('settings-ai-provider');

    // A code no sentence knows: the general words, the code in small print, no link.
    native.set(status('failed', 1, 3, 0, 'meeting_unheard_of'));
    await backToRecorder(native);
    await expect.poll(() => failure.locator('.ui-problem-code').textContent()).toBe('meeting_unheard_of');
    expect(await failure.getByRole('button').count()).toBe(0);
    await page.close();
  });

  it('offers no copy, hand-over or export of a version without words', async () => {
    const native = new FakeTranscription();
    native.set(status('completed', 3, 3, 2));
    native.detail = { ...native.detail, polishedText: '  ' };
    const { page } = await harness.open('launcher', native.answer);
    await button(page, '查看文字').click();
    await button(page, '复制').waitFor();
    await row(page, '项目复盘').getByRole('radio', { name: '整理稿' }).click();
    await row(page, '项目复盘').getByText('（没有文字）').waitFor();
    for (const name of ['复制', '发送到快捷 AI', '导出 md', '导出 txt']) expect(await button(page, name).count()).toBe(0);
    await page.close();
  });
});
