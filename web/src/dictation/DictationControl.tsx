// The tools page's dictation control. Without a session it starts one as the voice shortcut does (the
// overlay shows and records); with a session it shows the phase and offers a fresh start in its place (also
// for a failed session or a result that waits), and while the session records, the stop. The control follows
// "voice://status", so the shortcut and this control always agree.
import { useEffect, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { IconButton } from '../ui';
import { getVoiceStatus, IDLE_VOICE_STATUS, onVoiceStatus, startVoiceInput, stopVoiceInput, toggleVoiceInput, type VoiceStatus } from './api';
import { dictationProblemFor, PHASE_WORDS } from './messages';

const MIC_ICON = 'M10 3.5a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0v-4A2.5 2.5 0 0 1 10 3.5z M5.5 9.5a4.5 4.5 0 0 0 9 0 M10 14v2.5';
// A square inside a ring, so that it does not read as the window's maximise control beside it.
const STOP_ICON = 'M10 3.5a6.5 6.5 0 1 1 0 13a6.5 6.5 0 1 1 0-13z M8 8h4v4h-4z';
const RESTART_ICON = 'M15 10a5 5 0 1 1-1.5-3.6 M15 4.5v2.5h-2.5';

export function DictationControl() {
  const [status, setStatus] = useState<VoiceStatus>(IDLE_VOICE_STATUS);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let heard = false;
    const off = onVoiceStatus((next) => {
      heard = true;
      setStatus(next);
    });
    getVoiceStatus().then((next) => {
      if (!heard) setStatus(next);
    }, logFailure('get_voice_status'));
    return off;
  }, []);
  const run = (request: () => Promise<unknown>) => {
    setProblem(null);
    request().catch((error) => setProblem(errorCode(error)));
  };
  const recording = status.sessionId !== null && (status.phase === 'preparing' || status.phase === 'recording');
  const shown = problem ? dictationProblemFor(problem) : null;
  return (
    <div class="wb-dictation" role="group" aria-label="语音输入">
      {shown ? (
        <span class="wb-dictation-problem" role="alert" title={shown.text}>
          {shown.short}
        </span>
      ) : (
        status.sessionId !== null && <span class="wb-dictation-phase">{PHASE_WORDS[status.phase]}</span>
      )}
      {status.sessionId === null ? (
        <IconButton label="语音输入" onClick={() => run(toggleVoiceInput)}>
          <path d={MIC_ICON} />
        </IconButton>
      ) : (
        <>
          <IconButton label="重新开始听写" onClick={() => run(startVoiceInput)}>
            <path d={RESTART_ICON} />
          </IconButton>
          {recording && (
            <IconButton label="停止听写" disabled={status.stopRequested} onClick={() => run(() => stopVoiceInput(status.sessionId!))}>
              <path d={STOP_ICON} />
            </IconButton>
          )}
        </>
      )}
    </div>
  );
}
