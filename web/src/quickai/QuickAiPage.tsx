// The quick AI page of the workbench: the selected conversation with the answer streaming in, the input
// (Enter sends, Shift+Enter starts a new line, Escape closes), the staged screenshot or meeting text, the
// provider status, and the history panel with search, rename, delete and export.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { BridgeError, invoke, listen } from '../bridge';
import { Button } from '../ui/controls';
import { Markdown } from './markdown';
import { exportMessage, messageFor, statusLine, type QuickAiStatus } from './messages';
import { applyStreamEvent, holdEarlyEvent, replayEarlyEvents, startAnswer, type LiveAnswer, type StreamEvent } from './stream';
import './quickai.css';

interface Turn {
  prompt: string;
  answer: string;
  imagePreview: string | null;
}
interface ConversationView {
  turns: Turn[];
  attachedImage: boolean;
  contextTrimmed: boolean;
  captureSendId: number | null;
  attachedText: string | null;
}
interface Session {
  id: number;
  title: string;
  updatedAt: number;
}
interface History {
  currentId: number;
  sessions: Session[];
}

const STREAM_EVENT = 'quick-ai://stream';
const SEARCH_DELAY_MS = 180;
const MAX_INPUT = 2000;

const codeOf = (error: unknown) => (error instanceof BridgeError ? error.code : String(error));

function formatTime(seconds: number): string {
  const date = new Date(seconds * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getMonth() + 1}月${date.getDate()}日 ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function HistoryPanel({
  history,
  onSelect,
  onChanged,
  notify,
}: {
  history: History | null;
  onSelect: (id: number) => void;
  onChanged: (history: History) => void;
  notify: (text: string) => void;
}) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<{ sessions: Session[]; truncated: boolean } | null>(null);
  const [searchFailed, setSearchFailed] = useState(false);
  const [renaming, setRenaming] = useState<number | null>(null);
  const [title, setTitle] = useState('');
  const generation = useRef(0);

  const search = useCallback((text: string) => {
    const mine = ++generation.current;
    invoke<{ sessions: Session[]; truncated: boolean }>('search_quick_ai_history', { query: text })
      .then((result) => {
        if (mine !== generation.current) return;
        setFound(result);
        setSearchFailed(false);
      })
      .catch(() => {
        if (mine === generation.current) setSearchFailed(true);
      });
  }, []);

  useEffect(() => {
    const trimmed = query.trim();
    if (!trimmed) {
      generation.current++;
      setFound(null);
      setSearchFailed(false);
      return;
    }
    const timer = setTimeout(() => search(trimmed), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, search]);

  const run = (promise: Promise<History>) =>
    promise.then(onChanged).catch((error) => notify(messageFor(codeOf(error))));
  const exportAs = (id: number, format: 'md' | 'txt') =>
    invoke<boolean>('export_quick_ai_conversation', { id, format })
      .then((saved) => notify(exportMessage(saved)))
      .catch((error) => notify(exportMessage(codeOf(error))));

  const sessions = found ? found.sessions : (history?.sessions ?? []);
  return (
    <aside class="qa-history" aria-label="历史会话">
      <input
        class="qa-search"
        type="search"
        placeholder="搜索会话"
        aria-label="搜索会话"
        value={query}
        onInput={(event) => setQuery((event.currentTarget as HTMLInputElement).value)}
      />
      {searchFailed && (
        <p class="qa-notice" role="alert">
          搜索失败，请重试{' '}
          <Button tone="quiet" onClick={() => search(query.trim())}>
            重试
          </Button>
        </p>
      )}
      {found?.truncated && <p class="qa-notice">仅显示前 200 条，请缩小搜索范围</p>}
      {sessions.length === 0 && <p class="empty">{found ? '没有找到相关会话' : '还没有会话'}</p>}
      <ul class="qa-sessions">
        {sessions.map((session) => (
          <li class={`qa-session ${session.id === history?.currentId ? 'qa-session-current' : ''}`} key={session.id}>
            {renaming === session.id ? (
              <form
                class="qa-rename"
                onSubmit={(event) => {
                  event.preventDefault();
                  setRenaming(null);
                  run(invoke<History>('rename_quick_ai_conversation', { id: session.id, title }));
                }}
              >
                <input
                  aria-label="会话标题"
                  value={title}
                  maxLength={120}
                  ref={(element) => element?.focus()}
                  onInput={(event) => setTitle((event.currentTarget as HTMLInputElement).value)}
                  onKeyDown={(event) => {
                    if (event.key === 'Escape') {
                      event.stopPropagation();
                      setRenaming(null);
                    }
                  }}
                />
              </form>
            ) : (
              <button type="button" class="qa-session-open" onClick={() => onSelect(session.id)}>
                <span class="qa-session-title">{session.title}</span>
                <span class="qa-session-time">{formatTime(session.updatedAt)}</span>
              </button>
            )}
            <span class="qa-session-actions">
              <Button
                tone="quiet"
                title="重命名"
                onClick={() => {
                  setTitle(session.title);
                  setRenaming(session.id);
                }}
              >
                改名
              </Button>
              <Button tone="quiet" title="导出为 Markdown" onClick={() => exportAs(session.id, 'md')}>
                MD
              </Button>
              <Button tone="quiet" title="导出为文本" onClick={() => exportAs(session.id, 'txt')}>
                TXT
              </Button>
              <Button
                tone="quiet"
                title="删除"
                onClick={() => {
                  if (confirm(`删除会话“${session.title}”？`))
                    run(invoke<History>('delete_quick_ai_conversation', { id: session.id }));
                }}
              >
                删除
              </Button>
            </span>
          </li>
        ))}
      </ul>
    </aside>
  );
}

export function QuickAiPage() {
  const [view, setView] = useState<ConversationView | null>(null);
  const [history, setHistory] = useState<History | null>(null);
  const [status, setStatus] = useState<QuickAiStatus | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [input, setInput] = useState('');
  const [live, setLive] = useState<LiveAnswer | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [showHistory, setShowHistory] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const liveRef = useRef<LiveAnswer | null>(null);
  // Stream events that arrived while a start was still waiting for its session id.
  const starting = useRef(false);
  const early = useRef<StreamEvent[]>([]);
  // `load` needs `send`, and a finished answer needs `load`.
  const loadRef = useRef<() => Promise<void>>(async () => {});
  const sentCaptureId = useRef<number | null>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const endRef = useRef<HTMLDivElement>(null);

  const updateLive = (next: LiveAnswer | null) => {
    liveRef.current = next;
    setLive(next);
  };

  const showLive = (next: LiveAnswer) => {
    updateLive(next);
    // The stored turn replaces the live one.
    if (next.state === 'completed') void loadRef.current().then(() => updateLive(null));
  };

  const send = useCallback(async (text: string) => {
    if (liveRef.current?.state === 'streaming') return;
    setNotice(null);
    starting.current = true;
    early.current.length = 0;
    try {
      const sessionId = await invoke<string>('start_quick_ai', { input: text });
      starting.current = false;
      showLive(replayEarlyEvents(startAnswer(sessionId, text.trim()), early.current));
      setInput('');
    } catch (error) {
      setNotice(messageFor(codeOf(error)));
    } finally {
      starting.current = false;
      early.current.length = 0;
    }
  }, []);

  const load = useCallback(async () => {
    try {
      const [conversation, list] = await Promise.all([
        invoke<ConversationView>('get_quick_ai_conversation'),
        invoke<History>('get_quick_ai_history'),
      ]);
      setView(conversation);
      setHistory(list);
      setLoadFailed(false);
      if (conversation.attachedImage)
        invoke<string>('get_quick_ai_attachment_preview')
          .then(setPreview)
          .catch(() => setPreview(null));
      else setPreview(null);
      if (conversation.captureSendId !== null && conversation.captureSendId !== sentCaptureId.current) {
        sentCaptureId.current = conversation.captureSendId;
        void send('');
      }
    } catch {
      setLoadFailed(true);
    }
    invoke<QuickAiStatus>('get_quick_ai_status')
      .then(setStatus)
      .catch(() => setStatus({ configured: false, providerLabel: null, credentialIssue: null, serviceIssue: 'unavailable' }));
    invoke<string | null>('take_quick_ai_launcher_draft')
      .then((draft) => {
        if (draft) {
          setInput(draft);
          inputRef.current?.focus();
        }
      })
      .catch(() => {});
  }, [send]);
  loadRef.current = load;

  useEffect(() => {
    // Opened by its shortcut, the page takes the question at once; a field the user was in keeps the focus.
    const focusInput = () => {
      const active = document.activeElement;
      if (!active || active === document.body) inputRef.current?.focus();
    };
    focusInput();
    void load();
    const onFocus = () => {
      focusInput();
      void load();
    };
    window.addEventListener('focus', onFocus);
    const stopStream = listen<StreamEvent>(STREAM_EVENT, (event) => {
      const before = liveRef.current;
      if (starting.current && before?.sessionId !== event.sessionId) {
        holdEarlyEvent(early.current, event);
        return;
      }
      const next = applyStreamEvent(before, event);
      if (next !== before && next) showLive(next);
    });
    // Hand-overs from the capture, the launcher and the recorder: read the state again.
    const stops = ['quick-ai://capture-send-ready', 'quick-ai://launcher-draft-ready', 'quick-ai://meeting-text-ready'].map(
      (name) => listen(name, () => void load()),
    );
    return () => {
      window.removeEventListener('focus', onFocus);
      stopStream();
      for (const stop of stops) stop();
    };
  }, [load]);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [live?.text, view?.turns.length]);

  const streaming = live?.state === 'streaming';
  const canSend =
    !streaming &&
    status?.configured === true &&
    input.trim().length <= MAX_INPUT &&
    (input.trim() !== '' || view?.attachedImage === true || view?.attachedText != null);

  const stop = () => {
    if (live) invoke('cancel_quick_ai', { sessionId: live.sessionId }).catch(() => {});
  };
  const newConversation = () =>
    invoke('clear_quick_ai_conversation')
      .then(() => {
        updateLive(null);
        return load();
      })
      .catch((error) => setNotice(messageFor(codeOf(error))));
  const selectConversation = (id: number) =>
    invoke<History>('select_quick_ai_conversation', { id })
      .then(() => {
        updateLive(null);
        setShowHistory(false);
        return load();
      })
      .catch((error) => setNotice(messageFor(codeOf(error))));

  return (
    <section
      class="qa-page"
      onKeyDown={(event) => {
        if (event.key === 'Escape' && !event.defaultPrevented) {
          if (showHistory) setShowHistory(false);
          else invoke('close_quick_ai').catch(() => {});
        }
      }}
    >
      <div class="qa-toolbar">
        <Button tone="quiet" onClick={() => setShowHistory(!showHistory)} title="历史会话">
          {showHistory ? '返回对话' : '历史'}
        </Button>
        <Button tone="quiet" onClick={newConversation} disabled={streaming} title="新对话">
          新对话
        </Button>
      </div>
      {showHistory ? (
        <HistoryPanel
          history={history}
          onSelect={selectConversation}
          onChanged={(next) => {
            setHistory(next);
            void load();
          }}
          notify={setNotice}
        />
      ) : (
        <div class="qa-thread" aria-live="polite">
          {loadFailed && (
            <p class="qa-notice" role="alert">
              会话没能读取。{' '}
              <Button tone="quiet" onClick={() => void load()}>
                重试
              </Button>
            </p>
          )}
          {view && view.turns.length === 0 && !live && <p class="empty qa-empty">有什么想问的？在下面输入问题，按 Enter 发送。</p>}
          {view?.contextTrimmed && <p class="qa-hint">较早的对话不会随新问题发送。</p>}
          {view?.turns.map((turn) => (
            <article class="qa-turn">
              <div class="qa-question">
                {turn.imagePreview && <img class="qa-turn-image" src={turn.imagePreview} alt="随问题发送的截图" />}
                {turn.prompt && <p>{turn.prompt}</p>}
              </div>
              <div class="qa-answer">
                <Markdown text={turn.answer} />
              </div>
            </article>
          ))}
          {live && (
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
                  <p class="qa-error" role="alert">
                    {messageFor(live.errorCode ?? '')}
                  </p>
                )}
              </div>
            </article>
          )}
          <div ref={endRef} />
        </div>
      )}
      <footer class="qa-composer">
        {(view?.attachedImage || view?.attachedText) && (
          <div class="qa-attachment">
            {view.attachedImage &&
              (preview ? <img class="qa-preview" src={preview} alt="待发送的截图" /> : <span class="qa-chip">截图</span>)}
            {view.attachedText && <span class="qa-chip">会议文字：{view.attachedText}</span>}
            <Button
              tone="quiet"
              title="移除附件"
              onClick={() =>
                invoke('remove_quick_ai_attachment')
                  .then(load)
                  .catch(() => {})
              }
            >
              移除
            </Button>
          </div>
        )}
        {notice && (
          <p class="qa-notice" role="status">
            {notice}
          </p>
        )}
        <textarea
          ref={inputRef}
          class="qa-input"
          rows={3}
          placeholder="输入问题，Enter 发送，Shift+Enter 换行"
          aria-label="问题"
          value={input}
          onInput={(event) => setInput((event.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
              event.preventDefault();
              if (canSend) void send(input);
            }
          }}
        />
        <div class="qa-composer-row">
          <span class={`qa-status ${status && !status.configured ? 'qa-status-issue' : ''}`}>{statusLine(status)}</span>
          {input.trim().length > MAX_INPUT && <span class="qa-count">{input.trim().length}/{MAX_INPUT}</span>}
          {streaming ? (
            <Button onClick={stop} title="停止回答">
              停止
            </Button>
          ) : (
            <Button tone="primary" onClick={() => void send(input)} disabled={!canSend}>
              发送
            </Button>
          )}
        </div>
      </footer>
    </section>
  );
}
