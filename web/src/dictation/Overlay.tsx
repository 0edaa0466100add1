// The dictation bar of the "voice-overlay" window: the phase in a few words, a level meter while it
// listens, and a cancel control (Escape too). The window never takes the focus, so neither do its controls.
import { useEffect } from 'preact/hooks';
import { IconButton, ProblemLine } from '../ui';
import { dictationProblemFor, PHASE_WORDS } from './messages';
import { useDictation } from './useDictation';
import './overlay.css';

const BARS = 5;

export function VoiceOverlay() {
  const { status, level, problem, cancel } = useDictation();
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
  return (
    <div class="dictation-bar" onMouseDown={(event) => event.preventDefault()}>
      <div class={`dictation-meter${listening ? ' dictation-live' : ''}`} aria-hidden="true">
        {Array.from({ length: BARS }, (_, i) => (
          <span class={i < lit ? 'on' : ''} style={{ height: `${6 + i * 3}px` }} />
        ))}
      </div>
      <div class="dictation-text">
        {problem ? <ProblemLine problem={dictationProblemFor(problem)} /> : <span>{PHASE_WORDS[status.phase]}</span>}
      </div>
      <IconButton label="取消" tone="danger" onClick={() => void cancel()}>
        <path d="M6 6l8 8M14 6l-8 8" />
      </IconButton>
    </div>
  );
}
