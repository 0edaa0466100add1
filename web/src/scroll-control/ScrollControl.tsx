// The "scroll-control" window beside the region of a scrolling capture: how many segments it has taken
// and a stop button (Escape too, when the window has the keyboard). The window is shown without the focus,
// so that the window being scrolled keeps it; a press on the bar does not take it either.
import { useEffect } from 'preact/hooks';
import { IconButton, ProblemLine } from '../ui';
import { progressWords, stopProblemFor } from './messages';
import { useScrollProgress } from './useScrollProgress';
import './scroll-control.css';

export function ScrollControl() {
  const { progress, problem, stop } = useScrollProgress();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') void stop();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [stop]);
  const running = progress !== null && !progress.stopping;
  return (
    <div class="scroll-control" onMouseDown={(event) => event.preventDefault()}>
      <span class={`scroll-control-dot${running ? ' scroll-control-live' : ''}`} aria-hidden="true" />
      <div class="scroll-control-text" role="status">
        {problem ? <ProblemLine problem={stopProblemFor(problem)} /> : <span>{progressWords(progress)}</span>}
      </div>
      <IconButton label="停止滚动截图" tone="danger" onClick={() => void stop()}>
        <rect x="6" y="6" width="8" height="8" rx="1.5" />
      </IconButton>
    </div>
  );
}
