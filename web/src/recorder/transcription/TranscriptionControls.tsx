// One saved recording's transcription on the recorder page: start it (or see why it cannot start, with a
// way to the voice settings), its progress and cancel, resume and a new polishing, and the texts in three
// versions (原文 / 整理稿 / 纪要) with copy, hand-over to quick AI, minutes and export.
import { useEffect, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../../bridge';
import { Button, ProblemLine, ProgressBar, Segmented, type Problem } from '../../ui';
import { Markdown } from '../../markdown/markdown';
import { requestSettingsSection, type SettingsSection } from '../../settings-kit/sections';
import { present } from '../../shell/api';
import { onTranscriptionUpdated, type MeetingRecord } from '../api';
import {
  cancelTranscription,
  copyTranscription,
  exportTranscription,
  generateMinutes,
  getAvailability,
  getTranscription,
  resumeTranscription,
  retryPolishing,
  sendToQuickAi,
  startTranscription,
  type TranscriptionAvailability,
  type TranscriptionDetail,
  type TranscriptVersion,
} from './api';
import { availabilityReason, exportFailureText, jobFailure, minutesFailure, transcriptionProblemFor, type Failure } from './messages';

const RESUMABLE = new Set(['interrupted', 'cancelled', 'failed', 'polish_failed']);
const VERSIONS: ReadonlyArray<{ value: TranscriptVersion; label: string }> = [
  { value: 'raw', label: '原文' },
  { value: 'polished', label: '整理稿' },
  { value: 'minutes', label: '纪要' },
];

// The settings page, scrolled to the section that fixes what failed.
function openSettings(section: SettingsSection) {
  requestSettingsSection(section);
  void present('settings').catch(logFailure('opening the settings'));
}
const SETTINGS_LINKS: Record<SettingsSection, string> = { voice: '打开语音设置', 'ai-provider': '打开 AI 设置' };

function SettingsLink({ section }: { section: SettingsSection }) {
  return (
    <Button tone="quiet" onClick={() => openSettings(section)}>
      {SETTINGS_LINKS[section]}
    </Button>
  );
}

// What failed, with the code no sentence knows in small print and the way to the settings that mend it.
function FailureLine({ failure, alert }: { failure: Failure; alert: boolean }) {
  return (
    <p class="recorder-note recorder-failure" role={alert ? 'alert' : undefined}>
      {failure.text}
      {failure.code && <small class="ui-problem-code">{failure.code}</small>}
      {failure.section && <SettingsLink section={failure.section} />}
    </p>
  );
}

// Why no recording can be transcribed now: said once, above the list, with the way to the voice settings.
export function TranscriptionHint({ availability }: { availability: TranscriptionAvailability | null }) {
  const reason = availability && !availability.available ? availabilityReason(availability.reason) : '';
  if (!reason) return null;
  return (
    <p class="recorder-note recorder-hint">
      {reason}
      <SettingsLink section="voice" />
    </p>
  );
}

// Whether a recording can be transcribed now, read once for the whole page (in account mode each reading
// asks the service) when it opens and again at each change of a transcription.
export function useTranscriptionAvailability() {
  const [availability, setAvailability] = useState<TranscriptionAvailability | null>(null);
  useEffect(() => {
    const load = () =>
      getAvailability()
        .then(setAvailability)
        .catch((error) => {
          setAvailability(null);
          logFailure('reading the transcription availability')(error);
        });
    void load();
    return onTranscriptionUpdated(() => void load());
  }, []);
  return availability;
}

export function TranscriptionControls({ record, availability }: { record: MeetingRecord; availability: TranscriptionAvailability | null }) {
  const [open, setOpen] = useState(false);
  const [detail, setDetail] = useState<TranscriptionDetail | null>(null);
  const [version, setVersion] = useState<TranscriptVersion>('raw');
  const [problem, setProblem] = useState<Problem | null>(null);
  const [notice, setNotice] = useState('');
  const job = record.transcription;

  const loadDetail = () =>
    getTranscription(record.id)
      .then(setDetail)
      .catch((error) => setProblem(transcriptionProblemFor(errorCode(error))));
  useEffect(() => {
    if (open) void loadDetail();
  }, [open]);
  useEffect(
    () =>
      onTranscriptionUpdated((id) => {
        if (open && id === record.id) void loadDetail();
      }),
    [open, record.id],
  );

  const act = (work: Promise<unknown>, done = '') =>
    work
      .then(() => {
        setProblem(null);
        setNotice(done);
      })
      .catch((error) => {
        setNotice('');
        setProblem(transcriptionProblemFor(errorCode(error)));
      });
  const exportAs = (format: 'md' | 'txt') =>
    exportTranscription(record.id, version, format)
      .then((written) => {
        setProblem(null);
        setNotice(written ? '文字已导出' : '已取消导出');
      })
      .catch((error) => {
        setNotice('');
        setProblem({ text: exportFailureText(errorCode(error)) });
      });

  if (record.status !== 'saved') return null;
  const running = job && (job.phase === 'recognizing' || job.phase === 'polishing');
  const minutes = detail?.minutes;
  const shown = detail ? (version === 'raw' ? detail.rawText : version === 'polished' ? detail.polishedText : detail.minutes.text) : '';
  const hasText = shown.trim() !== '';
  const failure = job ? jobFailure(job.phase, job.errorCode) : null;

  return (
    <div class="recorder-transcription" aria-label={`${record.title} 的转写`}>
      <div class="recorder-transcription-bar">
        {!job && (
          <Button tone="primary" disabled={!availability?.available || availability.busy} onClick={() => void act(startTranscription(record.id))}>
            转文字
          </Button>
        )}
        {running && (
          <>
            <ProgressBar
              label="转写进度"
              value={job.phase === 'recognizing' ? job.completedSegments : job.polishedSegments}
              max={job.phase === 'recognizing' ? job.totalSegments : undefined}
            />
            <Button tone="quiet" onClick={() => void act(cancelTranscription(record.id), '已取消转写。')}>
              取消
            </Button>
          </>
        )}
        {job && RESUMABLE.has(job.phase) && (
          <Button onClick={() => void act(resumeTranscription(record.id))}>继续</Button>
        )}
        {job && (job.phase === 'interrupted' || job.phase === 'polish_failed') && job.completedSegments >= job.totalSegments && (
          <Button tone="quiet" onClick={() => void act(retryPolishing(record.id))}>
            重新整理
          </Button>
        )}
        {job && !running && (
          <Button tone="quiet" onClick={() => setOpen(!open)}>
            {open ? '收起文字' : '查看文字'}
          </Button>
        )}
      </div>
      {failure && <FailureLine failure={failure} alert />}
      {open && detail && (
        <div class="recorder-transcript">
          <Segmented label="文字版本" value={version} options={VERSIONS} onChange={setVersion} />
          {version === 'minutes' && minutes?.phase === 'generating' && <p class="recorder-note">正在生成纪要…</p>}
          {version === 'minutes' && minutes?.phase === 'failed' && <FailureLine failure={minutesFailure(minutes.errorCode)} alert={false} />}
          {version === 'minutes' && minutes?.phase === 'interrupted' && <p class="recorder-note">纪要生成被中断了，可以重新生成。</p>}
          {!hasText ? (
            <p class="recorder-transcript-text">（没有文字）</p>
          ) : version === 'minutes' ? (
            <div class="recorder-transcript-text recorder-minutes">
              <Markdown text={shown} />
            </div>
          ) : (
            <pre class="recorder-transcript-text">{shown}</pre>
          )}
          <div class="recorder-transcription-bar">
            {/* Nothing to copy, hand over or export until the version has words. */}
            {hasText && <Button onClick={() => void act(copyTranscription(record.id, version), '已复制。')}>复制</Button>}
            {hasText && <Button onClick={() => void act(sendToQuickAi(record.id, version), '已发送到快捷 AI。')}>发送到快捷 AI</Button>}
            {version === 'minutes' && (
              <Button disabled={minutes?.phase === 'generating'} onClick={() => void act(generateMinutes(record.id), '正在生成纪要…')}>
                生成纪要
              </Button>
            )}
            {hasText && (
              <Button tone="quiet" onClick={() => void exportAs('md')}>
                导出 md
              </Button>
            )}
            {hasText && (
              <Button tone="quiet" onClick={() => void exportAs('txt')}>
                导出 txt
              </Button>
            )}
          </div>
        </div>
      )}
      <ProblemLine problem={problem} />
      {notice && (
        <p class="recorder-note" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}
