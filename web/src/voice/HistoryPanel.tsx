// The voice history: the newest dictations (searchable in the raw and the polished text), one opened in
// full with its raw and polished text, copying, exporting to a text or Markdown file, deleting one, and
// clearing all after a confirmation. Deleting waits while a dictation is under way.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { Button, EmptyState, List, ListRow, ListRowButton, ProblemLine, Segmented, TextInput, type Problem } from '../ui';
import {
  clearHistory,
  copyText,
  deleteHistory,
  exportHistory,
  getHistoryDetail,
  listHistory,
  searchHistory,
  type ExportFormat,
  type ExportVersion,
  type HistoryDetail,
  type HistoryEntry,
  type HistoryItem,
  type HistorySearch,
} from './api';
import { timeLabel, voiceProblemFor } from './messages';

const HISTORY_ICON = 'M4 10h1.5 M7 7v6 M10 4.5v11 M13 7v6 M14.5 10H16';
const FORMAT_OPTIONS: ReadonlyArray<{ value: ExportFormat; label: string }> = [
  { value: 'txt', label: 'TXT' },
  { value: 'md', label: 'Markdown' },
];

// The first page answers at most this many, the newest first.
const FIRST_PAGE = 30;

// A row of the list: a search result, or an entry of the first page (which carries its length, not
// whether it was polished).
type Row = HistoryItem & { durationMs?: number | null };
type Listing = { items: Row[]; truncated: boolean; first: boolean };

const rowOf = (entry: HistoryEntry): Row => ({ ...entry, errorCode: null, hasPolished: false });

function itemDetail(item: Row): string {
  const parts = [timeLabel(item.createdAtMs)];
  if (item.durationMs) parts.push(`${Math.max(1, Math.round(item.durationMs / 1000))} 秒`);
  if (item.hasPolished) parts.push('已润色');
  if (item.outcome === 'failed' || item.errorCode) parts.push('未完成');
  return parts.join(' · ');
}

function useHistory() {
  const [query, setQuery] = useState('');
  const [result, setResult] = useState<Listing | null>(null);
  const [detail, setDetail] = useState<HistoryDetail | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [notice, setNotice] = useState('');
  const latest = useRef(0);

  const fail = (error: unknown) => setProblem(voiceProblemFor(errorCode(error)));
  // Nothing typed: the first page of the newest entries; otherwise the search.
  const search = (text: string) => {
    const ticket = ++latest.current;
    const listing: Promise<Listing> = text.trim()
      ? searchHistory(text).then((found: HistorySearch) => ({ ...found, first: false }))
      : listHistory().then((entries) => ({ items: entries.map(rowOf), truncated: entries.length >= FIRST_PAGE, first: true }));
    return listing
      .then((next) => {
        // A slower answer to an older query never replaces a newer one.
        if (ticket !== latest.current) return;
        setResult(next);
        setProblem(null);
      })
      .catch(fail);
  };
  useEffect(() => {
    const timer = setTimeout(() => void search(query), query ? 200 : 0);
    return () => clearTimeout(timer);
  }, [query]);

  const open = (item: HistoryItem) => {
    setNotice('');
    if (detail?.id === item.id) return setDetail(null);
    getHistoryDetail(item.id)
      .then((next) => {
        setDetail(next);
        setProblem(null);
      })
      .catch(fail);
  };
  const remove = (id: number) =>
    deleteHistory([id])
      .then(() => {
        setDetail(null);
        setNotice('已删除这条记录。');
        return search(query);
      })
      .catch(fail);
  const clear = () =>
    clearHistory()
      .then((count) => {
        setDetail(null);
        setNotice(count > 0 ? `已清空 ${count} 条记录。` : '没有可清空的记录。');
        return search(query);
      })
      .catch(fail);
  const copy = (text: string) =>
    copyText(text)
      .then(() => setNotice('已复制到剪贴板。'))
      .catch((error) => {
        logFailure('copy voice text')(error);
        setProblem(voiceProblemFor('copy_failed'));
      });
  const exportText = (id: number, version: ExportVersion, format: ExportFormat) =>
    exportHistory(id, version, format)
      .then((saved) => {
        setProblem(null);
        setNotice(saved ? '已导出。' : '');
      })
      .catch(fail);
  return { query, setQuery, result, detail, setDetail, problem, notice, open, remove, clear, copy, exportText };
}

function DetailView({
  detail,
  onCopy,
  onExport,
  onDelete,
}: {
  detail: HistoryDetail;
  onCopy: (text: string) => void;
  onExport: (version: ExportVersion, format: ExportFormat) => void;
  onDelete: () => void;
}) {
  const [format, setFormat] = useState<ExportFormat>('txt');
  return (
    <div class="voice-history-detail" role="region" aria-label="语音记录详情">
      <h4>原文</h4>
      <p class="voice-history-text">{detail.rawText}</p>
      {detail.polishedText !== null && (
        <>
          <h4>润色稿</h4>
          <p class="voice-history-text">{detail.polishedText}</p>
        </>
      )}
      <div class="voice-history-actions">
        <Button onClick={() => onCopy(detail.rawText)}>复制原文</Button>
        {detail.polishedText !== null && <Button onClick={() => onCopy(detail.polishedText ?? '')}>复制润色稿</Button>}
      </div>
      <div class="voice-history-actions">
        <Segmented label="导出格式" value={format} options={FORMAT_OPTIONS} onChange={setFormat} />
        <Button onClick={() => onExport('raw', format)}>导出原文</Button>
        {detail.polishedText !== null && <Button onClick={() => onExport('polished', format)}>导出润色稿</Button>}
        <Button tone="quiet" onClick={onDelete}>
          删除
        </Button>
      </div>
    </div>
  );
}

export function HistoryPanel() {
  const { query, setQuery, result, detail, setDetail, problem, notice, open, remove, clear, copy, exportText } = useHistory();
  const [confirming, setConfirming] = useState(false);
  const items = result?.items ?? [];
  return (
    <div
      class="voice-block"
      role="group"
      aria-labelledby="voice-history-title"
      onKeyDown={(event) => {
        if (event.key !== 'Escape' || (!confirming && !detail)) return;
        event.preventDefault();
        if (confirming) setConfirming(false);
        else setDetail(null);
      }}
    >
      <h3 id="voice-history-title">语音记录</h3>
      <TextInput label="搜索语音记录" type="search" value={query} maxLength={128} placeholder="搜索原文或润色稿" onInput={setQuery} />
      {result && items.length === 0 && (
        <EmptyState icon={HISTORY_ICON} title={query.trim() ? '没有找到相关记录' : '还没有语音记录'} text={query.trim() ? '换个词试试。' : '语音输入识别出的文字会保存在这里。'} />
      )}
      {items.length > 0 && (
        <List>
          {items.map((item) => (
            <ListRow key={item.id} current={detail?.id === item.id} class="voice-history-row">
              <div class="voice-history-entry">
                <ListRowButton title={item.text} detail={itemDetail(item)} onClick={() => open(item)} titleClass="voice-history-title" />
                {detail?.id === item.id && (
                  <DetailView detail={detail} onCopy={copy} onExport={(version, format) => exportText(detail.id, version, format)} onDelete={() => void remove(detail.id)} />
                )}
              </div>
            </ListRow>
          ))}
        </List>
      )}
      {result?.truncated && (
        <p class="settings-hint">{result.first ? `这里显示最新的 ${FIRST_PAGE} 条，可以用搜索找更早的记录。` : '只显示最新的 100 条匹配记录，换个更具体的词可以缩小范围。'}</p>
      )}
      <div class="settings-actions">
        {confirming ? (
          <>
            <span class="voice-confirm">清空全部语音记录？此操作无法撤销。</span>
            <Button
              tone="primary"
              onClick={() => {
                setConfirming(false);
                void clear();
              }}
            >
              确认清空
            </Button>
            <Button onClick={() => setConfirming(false)}>取消</Button>
          </>
        ) : (
          <Button onClick={() => setConfirming(true)} disabled={items.length === 0}>
            清空记录
          </Button>
        )}
      </div>
      {notice && (
        <p class="settings-notice" role="status">
          {notice}
        </p>
      )}
      <ProblemLine problem={problem} />
    </div>
  );
}
