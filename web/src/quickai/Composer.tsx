// The composer under the thread: the staged screenshot or meeting text, the page's notice, the question
// (Enter sends, Shift+Enter starts a new line), the provider status and the send or stop button.
import type { Ref } from 'preact';
import { Button, TextArea } from '../ui';
import type { ConversationView, QuickAiStatus } from './api';
import { needsProviderSetup, statusLine } from './messages';

export const MAX_INPUT = 2000;

function Attachment({ view, preview, onRemove }: { view: ConversationView; preview: string | null; onRemove: () => void }) {
  return (
    <div class="qa-attachment">
      {view.attachedImage && (preview ? <img class="qa-preview" src={preview} alt="待发送的截图" /> : <span class="qa-chip">截图</span>)}
      {view.attachedText && <span class="qa-chip">会议文字：{view.attachedText}</span>}
      <Button tone="quiet" title="移除附件" onClick={onRemove}>
        移除
      </Button>
    </div>
  );
}

export function Composer({
  view,
  preview,
  notice,
  input,
  onInput,
  inputRef,
  status,
  streaming,
  canSend,
  onSend,
  onSetUp,
  onStop,
  onRemoveAttachment,
}: {
  view: ConversationView | null;
  preview: string | null;
  notice: string | null;
  input: string;
  onInput: (text: string) => void;
  inputRef: Ref<HTMLTextAreaElement>;
  status: QuickAiStatus | null;
  streaming: boolean;
  canSend: boolean;
  onSend: () => void;
  // Opens the AI provider settings.
  onSetUp: () => void;
  onStop: () => void;
  onRemoveAttachment: () => void;
}) {
  const length = input.trim().length;
  return (
    <footer class="qa-composer">
      {view && (view.attachedImage || view.attachedText) && <Attachment view={view} preview={preview} onRemove={onRemoveAttachment} />}
      {notice && (
        <p class="qa-notice" role="status">
          {notice}
        </p>
      )}
      <TextArea
        inputRef={inputRef}
        rows={3}
        placeholder="输入问题，Enter 发送，Shift+Enter 换行"
        label="问题"
        value={input}
        onInput={onInput}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
            event.preventDefault();
            if (canSend) onSend();
          }
        }}
      />
      <div class="qa-composer-row">
        <span class={`qa-status ${status && !status.configured ? 'qa-status-issue' : ''}`}>{statusLine(status)}</span>
        {needsProviderSetup(status) && <Button onClick={onSetUp}>设置 AI 服务</Button>}
        {length > MAX_INPUT && (
          <span class="qa-count">
            {length}/{MAX_INPUT}
          </span>
        )}
        {/* Two elements of their own: the stop button's tooltip goes with it, never staying on 发送. */}
        {streaming ? (
          <Button key="stop" onClick={onStop} title="停止回答">
            停止
          </Button>
        ) : (
          <Button key="send" tone="primary" onClick={onSend} disabled={!canSend}>
            发送
          </Button>
        )}
      </div>
    </footer>
  );
}
