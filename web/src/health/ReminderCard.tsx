// The reminder window's card beside the pet: the newest message large enough to read at a glance, any
// earlier ones below it, a button that opens the health page, and a button (or Escape) that puts them away.
// The window never takes the focus.
import { useEffect } from 'preact/hooks';
import { Button, IconButton, ProblemLine } from '../ui';
import { useReminder } from './useHealth';
import './health.css';

export function ReminderCard() {
  const { notice, problem, dismiss, open } = useReminder();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') dismiss();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const messages = notice.messages;
  const newest = messages[messages.length - 1];
  return (
    <div class="reminder-stage">
      {newest !== undefined && (
        <article class="reminder-card" role="status" aria-live="polite">
          <header class="reminder-head">
            <svg class="reminder-mark" viewBox="0 0 20 20" aria-hidden="true">
              <path d="M10 16s-6-3.6-6-8a3.2 3.2 0 0 1 6-1.6A3.2 3.2 0 0 1 16 8c0 4.4-6 8-6 8z" />
            </svg>
            <span class="reminder-title">健康提醒</span>
            <IconButton label="关闭提醒" onClick={dismiss}>
              <path d="M6 6l8 8 M14 6l-8 8" />
            </IconButton>
          </header>
          <p class="reminder-message">{newest}</p>
          {messages.length > 1 && (
            <ul class="reminder-earlier">
              {messages.slice(0, -1).map((message) => (
                <li key={message}>{message}</li>
              ))}
            </ul>
          )}
          <ProblemLine problem={problem} />
          <div class="reminder-actions">
            <Button onClick={open}>打开健康提醒</Button>
            <Button tone="primary" onClick={dismiss}>
              知道了
            </Button>
          </div>
        </article>
      )}
    </div>
  );
}
