// The history panel: the conversations newest first, a search that runs once typing stops, and per
// conversation rename, Markdown or text export, and delete.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, List, ListRow, ListRowButton, TextInput, useConfirm, type ConfirmOptions } from '../ui';
import * as quickAi from './api';
import type { ExportFormat, History, SearchResult, Session } from './api';
import { exportMessage, messageFor } from './messages';

const SEARCH_DELAY_MS = 180;

function formatTime(seconds: number): string {
  const date = new Date(seconds * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getMonth() + 1}月${date.getDate()}日 ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// The search of the query as typed: only the answer to the newest search counts, and an empty query shows
// the whole history again.
function useHistorySearch() {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<SearchResult | null>(null);
  const [searchFailed, setSearchFailed] = useState(false);
  const generation = useRef(0);

  const search = useCallback((text: string) => {
    const mine = ++generation.current;
    quickAi
      .searchHistory(text)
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

  return { query, setQuery, found, searchFailed, retry: () => search(query.trim()) };
}

// One conversation is renamed at a time: the title being typed, for the row `id`.
type Rename = { id: number | null; title: string; setTitle: (title: string) => void; begin: (session: Session) => void; end: () => void };

function useRename(): Rename {
  const [id, setId] = useState<number | null>(null);
  const [title, setTitle] = useState('');
  return {
    id,
    title,
    setTitle,
    begin: (session) => {
      setTitle(session.title);
      setId(session.id);
    },
    end: () => setId(null),
  };
}

function SessionRow({
  session,
  current,
  rename,
  onSelect,
  onChanged,
  notify,
  ask,
}: {
  session: Session;
  current: boolean;
  rename: Rename;
  onSelect: (id: number) => void;
  onChanged: (history: History) => void;
  notify: (text: string) => void;
  ask: (options: ConfirmOptions) => Promise<boolean>;
}) {
  const run = (promise: Promise<History>) => promise.then(onChanged).catch((error) => notify(messageFor(errorCode(error))));
  const exportAs = (format: ExportFormat) =>
    quickAi
      .exportConversation(session.id, format)
      .then((saved) => notify(exportMessage(saved)))
      .catch((error) => notify(exportMessage(errorCode(error))));

  const actions = (
    <>
      <Button
        tone="quiet"
        title="重命名"
        onClick={() => rename.begin(session)}
      >
        改名
      </Button>
      <Button tone="quiet" title="导出为 Markdown" onClick={() => exportAs('md')}>
        MD
      </Button>
      <Button tone="quiet" title="导出为文本" onClick={() => exportAs('txt')}>
        TXT
      </Button>
      <Button
        tone="quiet"
        title="删除"
        onClick={() =>
          void ask({ title: `删除会话“${session.title}”？`, text: '删除后无法恢复。', confirmLabel: '删除', tone: 'danger' }).then(
            (yes) => {
              if (yes) run(quickAi.deleteConversation(session.id));
            },
          )
        }
      >
        删除
      </Button>
    </>
  );
  return (
    <ListRow class="qa-session" current={current} actions={actions}>
      {rename.id === session.id ? (
        <form
          class="qa-rename"
          onSubmit={(event) => {
            event.preventDefault();
            rename.end();
            run(quickAi.renameConversation(session.id, rename.title));
          }}
        >
          <TextInput
            label="会话标题"
            value={rename.title}
            maxLength={120}
            inputRef={(element) => element?.focus()}
            onInput={rename.setTitle}
            onKeyDown={(event) => {
              if (event.key === 'Escape') {
                event.stopPropagation();
                rename.end();
              }
            }}
          />
        </form>
      ) : (
        <ListRowButton
          title={session.title}
          titleClass="qa-session-title"
          detail={formatTime(session.updatedAt)}
          onClick={() => onSelect(session.id)}
        />
      )}
    </ListRow>
  );
}

export function HistoryPanel({
  history,
  onSelect,
  onChanged,
}: {
  history: History | null;
  onSelect: (id: number) => void;
  onChanged: (history: History) => void;
}) {
  const { query, setQuery, found, searchFailed, retry } = useHistorySearch();
  const rename = useRename();
  const { ask, dialog } = useConfirm();
  // What became of an export, a rename or a delete, at the head of the list where the user acted: at the
  // composer's foot, a whole window's height below the row, "会话已导出" went unseen.
  const [outcome, setOutcome] = useState<string | null>(null);
  const sessions = found ? found.sessions : (history?.sessions ?? []);
  return (
    <aside class="qa-history" aria-label="历史会话">
      <TextInput type="search" label="搜索会话" placeholder="搜索会话" value={query} onInput={setQuery} />
      {outcome && (
        <p class="qa-notice qa-history-outcome" role="status" aria-label={outcome}>
          {outcome}
        </p>
      )}
      {searchFailed && (
        <p class="qa-notice" role="alert">
          搜索失败，请重试{' '}
          <Button tone="quiet" onClick={retry}>
            重试
          </Button>
        </p>
      )}
      {found?.truncated && <p class="qa-notice">仅显示前 200 条，请缩小搜索范围</p>}
      {sessions.length === 0 && <p class="empty">{found ? '没有找到相关会话' : '还没有会话'}</p>}
      <List>
        {sessions.map((session) => (
          <SessionRow
            key={session.id}
            session={session}
            current={session.id === history?.currentId}
            rename={rename}
            onSelect={onSelect}
            onChanged={onChanged}
            notify={setOutcome}
            ask={ask}
          />
        ))}
      </List>
      {dialog}
    </aside>
  );
}
