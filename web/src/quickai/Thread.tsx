// The selected conversation: its stored turns, then the answer streaming in.
import type { Ref } from 'preact';
import { Markdown } from '../markdown/markdown';
import { Button } from '../ui';
import type { ConversationView, Turn } from './api';
import { messageFor } from './messages';
import type { LiveAnswer } from './stream';

function StoredTurn({ turn }: { turn: Turn }) {
  return (
    <article class="qa-turn">
      <div class="qa-question">
        {turn.imagePreview && <img class="qa-turn-image" src={turn.imagePreview} alt="随问题发送的截图" />}
        {turn.prompt && <p>{turn.prompt}</p>}
      </div>
      <div class="qa-answer">
        <Markdown text={turn.answer} />
      </div>
    </article>
  );
}

function LiveTurn({ live, onAskAgain }: { live: LiveAnswer; onAskAgain: (prompt: string) => void }) {
  return (
    <article class="qa-turn qa-live">
      {live.prompt && (
        <div class="qa-question">
          <p>{live.prompt}</p>
        </div>
      )}
      <div class="qa-answer">
        {live.text ? <Markdown text={live.text} /> : live.state === 'streaming' && <p class="qa-typing">正在思考…</p>}
        {live.state === 'cancelled' && <p class="qa-hint">已停止回答。</p>}
        {live.state === 'failed' && (
          <div class="qa-failed">
            <p class="qa-error" role="alert">
              {messageFor(live.errorCode ?? '')}
            </p>
            {live.prompt && (
              <Button tone="quiet" onClick={() => onAskAgain(live.prompt)}>
                重新提问
              </Button>
            )}
          </div>
        )}
      </div>
    </article>
  );
}

export function Thread({
  view,
  live,
  loadFailed,
  onRetry,
  onAskAgain,
  endRef,
}: {
  view: ConversationView | null;
  live: LiveAnswer | null;
  loadFailed: boolean;
  onRetry: () => void;
  // Sends the question of a failed answer again.
  onAskAgain: (prompt: string) => void;
  // The end of the thread, which the page keeps in view as the answer grows.
  endRef: Ref<HTMLDivElement>;
}) {
  return (
    <div class="qa-thread" aria-live="polite">
      {loadFailed && (
        <p class="qa-notice" role="alert">
          会话没能读取。{' '}
          <Button tone="quiet" onClick={onRetry}>
            重试
          </Button>
        </p>
      )}
      {view && view.turns.length === 0 && !live && <p class="empty qa-empty">有什么想问的？在下面输入问题，按 Enter 发送。</p>}
      {view?.contextTrimmed && <p class="qa-hint">较早的对话不会随新问题发送。</p>}
      {/* Stored turns have no id of their own; they only ever grow at the end or are replaced together. */}
      {view?.turns.map((turn, index) => <StoredTurn key={index} turn={turn} />)}
      {live && <LiveTurn live={live} onAskAgain={onAskAgain} />}
      <div ref={endRef} />
    </div>
  );
}
