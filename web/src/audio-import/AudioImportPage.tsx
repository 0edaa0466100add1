// The audio-choice page of the workbench: the audio file staged from the pet, with its two uses (keep it as
// a recording, or keep it and transcribe it) and its dismissal. The staged drop is read when the page
// opens, when the window gains the focus and when the native side stages a new one; a drop the native side
// no longer holds leaves the page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { getAvailability, type TranscriptionAvailability } from '../recorder/transcription/api';
import { availabilityReason } from '../recorder/transcription/messages';
import { Button, EmptyState, IconButton, ProblemLine, type Problem } from '../ui';
import {
  cancelAudioDrop,
  chooseAudioDrop,
  getAudioDrop,
  onAudioDropStaged,
  type AudioDropAction,
  type AudioDropView,
} from './api';
import { chooseFailureText, DROP_MESSAGES, keepsDropAfterTranscribeFailure } from './messages';
import './audio-import.css';

const AUDIO_ICON = 'M10 3v9 M6.5 8.5L10 12l3.5-3.5 M4 14v2.5h12V14';
const FILE_ICON = 'M5.5 3h6l3 3v11h-9z M11.5 3v3h3 M8 13.5a1.2 1.2 0 1 0 0-.1z M9.2 13.4V9l2.6-.8';
const CLOSE_ICON = 'M6 6l8 8 M14 6l-8 8';

function useAudioDropChoice() {
  // undefined: the first reading has not answered yet.
  const [drop, setDrop] = useState<AudioDropView | null | undefined>(undefined);
  const [availability, setAvailability] = useState<TranscriptionAvailability | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [working, setWorking] = useState<AudioDropAction | null>(null);
  const shown = useRef<number | null>(null);
  const reading = useRef(0);

  const show = (next: AudioDropView | null) => {
    shown.current = next?.id ?? null;
    setDrop(next);
  };
  const readAvailability = () =>
    getAvailability().then(setAvailability, (error) => {
      setAvailability(null);
      logFailure('reading the transcription availability')(error);
    });
  const read = () => {
    const ticket = ++reading.current;
    getAudioDrop().then(
      (next) => {
        if (ticket !== reading.current) return;
        // A new drop replaces what the last one left on the page.
        if (next && next.id !== shown.current) setProblem(null);
        show(next);
        if (next) void readAvailability();
      },
      () => {
        if (ticket !== reading.current) return;
        show(null);
        setProblem({ text: DROP_MESSAGES.readFailed });
      },
    );
  };

  useEffect(() => {
    read();
    const onFocus = () => read();
    window.addEventListener('focus', onFocus);
    const stop = onAudioDropStaged(() => read());
    return () => {
      window.removeEventListener('focus', onFocus);
      stop();
    };
  }, []);

  // One cancel at a time, of the drop on the page now: Escape may be pressed again before the native side
  // answers, or just after, before the page has let go of the handler that saw the cancelled drop.
  const cancelling = useRef(false);
  const cancel = () => {
    const id = shown.current;
    if (id === null || working || cancelling.current) return;
    cancelling.current = true;
    cancelAudioDrop(id)
      .then(
        () => {
          // A read asked for before the cancel answers with the drop it cancelled: its answer is stale.
          reading.current += 1;
          setProblem(null);
          if (shown.current === id) show(null);
        },
        (error) => setProblem({ text: '没能关闭这次选择，请再试一次。', code: errorCode(error) }),
      )
      .finally(() => (cancelling.current = false));
  };

  const choose = (action: AudioDropAction) => {
    if (!drop || working) return;
    const id = drop.id;
    setWorking(action);
    setProblem(null);
    // The drop leaves the page once the native side has taken it; a read asked for before (the window's
    // focus on the click) answers with it still there, and its answer is stale.
    const release = () => {
      reading.current += 1;
      if (shown.current === id) show(null);
    };
    chooseAudioDrop(id, action)
      .then(release, (error) => {
        const code = errorCode(error);
        setProblem({ text: chooseFailureText(code) });
        // Only a transcription that could not start now leaves the drop to be saved instead.
        if (action === 'transcribe' && keepsDropAfterTranscribeFailure(code)) void readAvailability();
        else release();
      })
      .finally(() => setWorking(null));
  };

  return { drop, availability, problem, working, cancel, choose };
}

export function AudioImportPage() {
  const { drop, availability, problem, working, cancel, choose } = useAudioDropChoice();

  // Escape reaches the cancel of the newest render: a listener put back only after the paint still saw the
  // drop just cancelled, and a quick second Escape cancelled it twice.
  const latestCancel = useRef(cancel);
  latestCancel.current = cancel;
  const latestDrop = useRef(drop);
  latestDrop.current = drop;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || !latestDrop.current) return;
      // The drop's own cancel, not the workbench's close; with no drop, Escape closes the workbench.
      event.preventDefault();
      latestCancel.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const canTranscribe = availability !== null && availability.available && !availability.busy;
  const transcribeNote = !availability
    ? ''
    : availability.busy
      ? '已有转写任务进行中，可先保存这段录音。'
      : availability.available
        ? ''
        : availabilityReason(availability.reason) || '转写暂不可用。';

  let body;
  if (drop === undefined) body = problem ? null : <EmptyState icon={AUDIO_ICON} title="正在读取音频…" />;
  else if (drop === null)
    body = <EmptyState icon={AUDIO_ICON} title="没有待导入的音频" text="把 WAV、MP3 或 M4A 文件拖到桌宠上，就会在这里选择用途。" />;
  else
    body = (
      <div class="audio-import-card">
        <div class="audio-import-file">
          <svg class="audio-import-icon" viewBox="0 0 20 20" aria-hidden="true">
            <path d={FILE_ICON} />
          </svg>
          <p class="audio-import-name" title={drop.fileName}>
            {drop.fileName}
          </p>
          <IconButton label="关闭音频选择" onClick={cancel}>
            <path d={CLOSE_ICON} />
          </IconButton>
        </div>
        <p class="audio-import-question">这段音频要怎么处理？</p>
        <div class="audio-import-actions">
          <Button tone="primary" disabled={working !== null} onClick={() => choose('save_audio')}>
            {working === 'save_audio' ? '正在保存…' : '保存录音'}
          </Button>
          <Button
            disabled={working !== null || !canTranscribe}
            title={canTranscribe ? undefined : transcribeNote || undefined}
            onClick={() => choose('transcribe')}
          >
            {working === 'transcribe' ? '正在导入…' : '转文字'}
          </Button>
        </div>
        {transcribeNote && <p class="audio-import-note">{transcribeNote}</p>}
        <p class="audio-import-note">保存后可在会议录音页播放和转写；按 Esc 放弃这次导入。</p>
      </div>
    );

  return (
    <section class="audio-import" aria-label="导入音频">
      {body}
      <ProblemLine problem={problem} />
    </section>
  );
}
