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
