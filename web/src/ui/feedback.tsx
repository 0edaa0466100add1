// The kit's feedback: a refusal in words with its code in small print, and the empty state of a page.
import './ui.css';
import { Icon } from './icon';

// What a page says for an error code: the sentence, and the code itself only where no sentence knows it.
export interface Problem {
  text: string;
  code?: string;
}

// `alert` announces the line as it appears; a standing remark (a conflict the list shows) is not one.
export function ProblemLine({ problem, alert = true }: { problem: Problem | null; alert?: boolean }) {
  if (!problem) return null;
  return (
    <p class="ui-problem" role={alert ? 'alert' : undefined}>
      {problem.text}
      {problem.code && <small class="ui-problem-code">{problem.code}</small>}
    </p>
  );
}

export function EmptyState({ icon, title, text }: { icon: string; title: string; text?: string }) {
  return (
    <div class="ui-empty" role="status">
      <Icon path={icon} />
      <p class="ui-empty-title">{title}</p>
      <p class="ui-empty-text">{text}</p>
    </div>
  );
}

// Long work with a figure: the bar fills with value / max; without a max it runs as an indeterminate bar.
export function ProgressBar({ value, max, label }: { value: number; max?: number; label: string }) {
  const ratio = max && max > 0 ? Math.min(1, Math.max(0, value / max)) : null;
  return (
    <div
      class={`ui-progress${ratio === null ? ' ui-progress-indeterminate' : ''}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={ratio === null ? undefined : value}
    >
      <span class="ui-progress-fill" style={ratio === null ? undefined : { width: `${ratio * 100}%` }} />
    </div>
  );
}
