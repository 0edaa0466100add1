// The recording controls above the recordings library: the source (microphone, system audio or both), the
// microphone, start, pause, resume and stop, and the phase and time recorded, read from the session every
// second while the page is shown. A recording that ends, or fails, makes the library read its list again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../../bridge';
import { usePoll } from '../../shown';
import { Button, ProblemLine, Segmented, type Problem } from '../../ui';
import {
  getRecordingStatus,
  getSourceAvailability,
  listInputDevices,
  onRecordingEnded,
  pauseRecording,
  resumeRecording,
  startRecording,
  stopRecording,
  type InputDevice,
  type RecordingSessionView,
  type RecordingSource,
} from './api';
import { elapsedLabel, recordingProblemFor } from './messages';
import './recording.css';

const SOURCES: ReadonlyArray<{ value: RecordingSource; label: string }> = [
  { value: 'microphone', label: '麦克风' },
  { value: 'system', label: '系统声音' },
  { value: 'mixed', label: '混合' },
];

const PHASE_WORDS: Record<string, string> = {
  idle: '未在录音',
  preparing: '正在准备…',
  recording: '正在录音',
  paused: '已暂停',
  finalizing: '正在保存…',
};

const POLL_MS = 1000;

export function RecordingControls({ onRecordingsChanged }: { onRecordingsChanged: () => void }) {
  const [view, setView] = useState<RecordingSessionView | null>(null);
  const [source, setSource] = useState<RecordingSource>('microphone');
  const [devices, setDevices] = useState<InputDevice[]>([]);
  const [devicesRead, setDevicesRead] = useState(false);
  const [deviceId, setDeviceId] = useState<string | null>(null);
  const [systemAvailable, setSystemAvailable] = useState(true);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [busy, setBusy] = useState(false);
  const changed = useRef(onRecordingsChanged);
  changed.current = onRecordingsChanged;
  const last = useRef<RecordingSessionView | null>(null);

  // Every answer of the session passes here: a session that ended with a code shows it and the library
  // lists what it left.
  const take = (next: RecordingSessionView) => {
    const before = last.current;
    last.current = next;
    setView(next);
    if (before && before.sessionId !== null && next.sessionId === null) {
      if (next.errorCode) setProblem(recordingProblemFor(next.errorCode));
      changed.current();
    }
  };

  const stoppedRef = useRef(false);
  // The next poll is asked for only once the last one answered, so two are never in flight; none while the
  // workbench is hidden, and one at once when it is shown again. A capture that fails by itself meanwhile is
  // wound up natively and its end heard here.
  useEffect(() => onRecordingEnded((next) => !stoppedRef.current && take(next)), []);
  usePoll(
    () =>
      getRecordingStatus()
        .then((next) => {
          if (!stoppedRef.current) take(next);
        })
        .catch((error) => {
          if (!stoppedRef.current) setProblem(recordingProblemFor(errorCode(error)));
        }),
    POLL_MS,
  );
  useEffect(() => {
    let stopped = false;
    listInputDevices()
      .then((list) => {
        if (stopped) return;
        setDevices(list);
        setDevicesRead(true);
        setDeviceId((list.find((d) => d.isDefault) ?? list[0])?.id ?? null);
      })
      .catch((error) => {
        if (stopped) return;
        setDevicesRead(true);
        setProblem(recordingProblemFor(errorCode(error)));
      });
    // Unknown availability offers the microphone only; the start would say why anyway.
    getSourceAvailability()
      .then((answer) => !stopped && setSystemAvailable(answer.systemAvailable))
      .catch((error) => {
        if (!stopped) setSystemAvailable(false);
        logFailure('reading the system audio availability')(error);
      });
    return () => {
      stopped = true;
      stoppedRef.current = true;
    };
  }, []);

  useEffect(() => {
    if (!systemAvailable && source !== 'microphone') setSource('microphone');
  }, [systemAvailable]);

  const act = (work: () => Promise<RecordingSessionView>, ends = false) => {
    setBusy(true);
    setProblem(null);
    return work()
      .then((next) => {
        take(next);
        if (ends) changed.current();
      })
      .catch((error) => {
        const code = errorCode(error);
        setProblem(recordingProblemFor(code));
        // A failed start or stop leaves the session idle and may have left audio to recover.
        getRecordingStatus().then(take).catch(logFailure('reading the recording status'));
        changed.current();
      })
      .finally(() => setBusy(false));
  };

  const phase = view?.phase ?? 'idle';
  const sessionId = view?.sessionId ?? null;
  const idle = phase === 'idle';
  const usesMicrophone = source !== 'system';
  const choices = SOURCES.map((s) =>
    s.value !== 'microphone' && !systemAvailable ? { ...s, disabled: true, title: '没有可录制的系统声音（未找到扬声器或耳机）' } : s,
  );

  return (
    <div class="recorder-controls" aria-label="录音控制">
      <div class="recorder-controls-row">
        <Segmented label="录音来源" value={source} options={choices} onChange={(next) => idle && setSource(next)} />
        {usesMicrophone && (
          <select
            class="ui-input recorder-device"
            aria-label="麦克风"
            disabled={!idle || devices.length === 0}
            value={deviceId ?? ''}
            onChange={(event) => setDeviceId((event.currentTarget as HTMLSelectElement).value)}
          >
            {devices.length === 0 && <option value="">{devicesRead ? '没有找到麦克风' : '正在读取麦克风…'}</option>}
            {devices.map((d) => (
              <option key={d.id} value={d.id}>
                {d.isDefault ? `${d.name}（默认）` : d.name}
              </option>
            ))}
          </select>
        )}
      </div>
      {!systemAvailable && <p class="recorder-note">没有可录制的系统声音：未找到扬声器或耳机。</p>}
      <div class="recorder-controls-row">
        <span class="recorder-phase" role="status">
          <span class={`recorder-dot recorder-dot-${phase}`} />
          {PHASE_WORDS[phase] ?? phase}
          {!idle && <span class="recorder-elapsed">{elapsedLabel(view?.elapsedMs ?? 0)}</span>}
        </span>
        {idle ? (
          <Button tone="primary" disabled={busy || (usesMicrophone && devices.length === 0)} onClick={() => void act(() => startRecording(source, usesMicrophone ? deviceId : null))}>
            开始录音
          </Button>
        ) : (
          <>
            {phase === 'paused' ? (
              <Button disabled={busy} onClick={() => sessionId !== null && void act(() => resumeRecording(sessionId))}>
                继续
              </Button>
            ) : (
              <Button disabled={busy || phase !== 'recording'} onClick={() => sessionId !== null && void act(() => pauseRecording(sessionId))}>
                暂停
              </Button>
            )}
            <Button tone="primary" disabled={busy} onClick={() => sessionId !== null && void act(() => stopRecording(sessionId), true)}>
              停止
            </Button>
          </>
        )}
      </div>
      <ProblemLine problem={problem} />
    </div>
  );
}
