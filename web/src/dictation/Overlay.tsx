// The dictation bar of the "voice-overlay" window: the phase in a few words, a level meter while it
// listens, and a cancel control (Escape too). The window never takes the focus, so neither do its controls.
// A problem shows in its short form, which fits the bar; the whole sentence is the bar's tooltip and its
// accessible description.
import { useEffect } from 'preact/hooks';
import { IconButton } from '../ui';
import { logFailure } from '../bridge';
import { openVoiceSettings } from './api';
import { dictationProblemFor, mendedInVoiceSettings, PHASE_WORDS } from './messages';
import { RETRYABLE_PROBLEMS } from './machine';
import { useDictation } from './useDictation';
import './overlay.css';

const BARS = 5;

export function VoiceOverlay() {
  const { status, level, problem, cancel, retry } = useDictation();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') void cancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [cancel]);
  // A spoken level of about 0.1 RMS fills the meter.
  const lit = Math.min(BARS, Math.round(Math.sqrt(Math.min(1, level * 10)) * BARS));
  const listening = status.phase === 'recording' && !status.stopRequested;
  // A kept result the shortcut could not write where the user pointed says why while it waits on the workbench.
  const pasteRefused = status.phase === 'previewing' && status.errorCode !== null;
  const code = problem ?? (status.phase === 'failed' || pasteRefused ? status.errorCode : null);
  const shown = code ? dictationProblemFor(code) : null;
  // A failure of the set-up (no engine, no service) is mended in the voice settings, not by trying again.
  const toSettings = code !== null && mendedInVoiceSettings(code);
  const canRetry =
    !toSettings && !pasteRefused && (status.phase === 'failed' || (problem !== null && RETRYABLE_PROBLEMS.has(problem)));
  const goToSettings = () => {
    // The settings first: the cancel hides this bar, and the user should see where they were sent.
    void openVoiceSettings()
      .catch(logFailure('open_settings'))
      .then(() => cancel());
  };
  return (
    <div class="dictation-bar" title={shown?.text} onMouseDown={(event) => event.preventDefault()}>
      {!shown && (
        <div class={`dictation-meter${listening ? ' dictation-live' : ''}`} aria-hidden="true">
          {Array.from({ length: BARS }, (_, i) => (
            <span class={i < lit ? 'on' : ''} style={{ height: `${6 + i * 3}px` }} />
          ))}
        </div>
      )}
      <div class="dictation-text">
        {shown ? (
          <p class="dictation-problem" role="alert" aria-label={shown.text} data-code={shown.code}>
            {shown.short}
          </p>
        ) : (
          <span>{PHASE_WORDS[status.phase]}</span>
        )}
      </div>
      {toSettings && (
        <IconButton label="去设置" onClick={goToSettings}>
          <path d="M3.5 6.5h8 M14.5 6.5h2 M13 4.5v4 M3.5 13.5h2 M8.5 13.5h8 M7 11.5v4" />
        </IconButton>
      )}
      {canRetry && (
        <IconButton label="重试" onClick={() => void retry()}>
          <path d="M15 10a5 5 0 1 1-1.5-3.6 M15 4.5v2.5h-2.5" />
        </IconButton>
      )}
      {/* The waiting result is the workbench's to keep or drop; this bar goes by itself. */}
      {!pasteRefused && (
        <IconButton label="取消" tone="danger" onClick={() => void cancel()}>
          <path d="M6 6l8 8M14 6l-8 8" />
        </IconButton>
      )}
    </div>
  );
}
