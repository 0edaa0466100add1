// The recorder page of the workbench: the library of meeting recordings, newest first, with each one's
// transcription state; a search over titles and transcripts; renaming in place, recovering what an
// interrupted recording left, playing, showing the file in its folder, and deleting one recording or a
// selection (one after another) behind a confirmation.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { Button, EmptyState, IconButton, List, ListRow, ListRowButton, ProblemLine, TextInput, useConfirm, type Problem } from '../ui';
import {
  closeRecorder,
  deleteRecording,
  listRecordings,
  MAX_QUERY_CHARS,
  MAX_TITLE_CHARS,
  onRecordingImported,
  onTranscriptionUpdated,
  playRecording,
  recoverRecording,
  renameRecording,
  revealRecording,
  searchRecordings,
  type MeetingRecord,
} from './api';
import { recordDetail, recorderProblemFor } from './messages';
import { RecordingControls } from './recording/RecordingControls';
import './recorder.css';
import { TranscriptionControls, TranscriptionHint, useTranscriptionAvailability } from './transcription/TranscriptionControls';

const LIBRARY_ICON = 'M10 3a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0v-4A2.5 2.5 0 0 1 10 3z M5.5 9.5a4.5 4.5 0 0 0 9 0 M10 14v3';
const RENAME_ICON = 'M4 16h3l8.5-8.5-3-3L4 13z M11 6l3 3';
const RECOVER_ICON = 'M4.5 10a5.5 5.5 0 1 0 1.8-4.1 M4.5 3.5v3h3';
const PLAY_ICON = 'M7 5l8 5-8 5z';
const REVEAL_ICON = 'M3 6h5l2 2h7v7.5H3z';
const DELETE_ICON = 'M5 6h10 M8 6V4.5h4V6 M6.2 6l.8 10h6l.8-10';
const CLOSE_ICON = 'M6 6l8 8 M14 6l-8 8';

type Listing = { records: MeetingRecord[]; truncated: boolean };

function useLibrary() {
  const [query, setQuery] = useState('');
  const [listing, setListing] = useState<Listing | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [notice, setNotice] = useState('');
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  // The recording an audio import just made: marked in the list until another import replaces it.
  const [imported, setImported] = useState<string | null>(null);
  const latest = useRef(0);
  const current = useRef('');

  const fail = (error: unknown) => setProblem(recorderProblemFor(errorCode(error)));
  // Nothing typed: the newest recordings; otherwise the search over titles and transcripts.
  // `keep`: the refusal of the action that asked for the reading stays on screen.
  const load = (text: string, keep = false) => {
    const ticket = ++latest.current;
    current.current = text;
    const next: Promise<Listing> = text.trim()
      ? searchRecordings(text)
      : listRecordings().then((records) => ({ records, truncated: false }));
    return next
      .then((found) => {
        // A slower answer to an older query never replaces a newer one.
        if (ticket !== latest.current) return;
        setListing(found);
        setSelected((before) => new Set([...before].filter((id) => found.records.some((r) => r.id === id))));
        if (!keep) setProblem(null);
      })
      .catch(fail);
  };
  const reload = () => load(current.current, true);

  useEffect(() => {
    const timer = setTimeout(() => void load(query), query ? 200 : 0);
    return () => clearTimeout(timer);
  }, [query]);
  useEffect(() => onTranscriptionUpdated(() => void reload()), []);
  useEffect(
    () =>
      onRecordingImported((recordId) => {
        if (typeof recordId !== 'string') return;
        setImported(recordId);
        void reload();
      }),
    [],
  );

  // Runs one command; the list is read again afterwards, whatever the answer.
  const act = (work: Promise<unknown>, done: string) =>
    work
      .then(() => {
        setProblem(null);
        setNotice(done);
      })
      .catch((error) => {
        setNotice('');
        fail(error);
      })
      .finally(() => void reload());

  const toggle = (id: string) =>
    setSelected((before) => {
      const next = new Set(before);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  // A selection is deleted one recording after another; the first refusal stops it.
  const removeAll = async (ids: string[]) => {
    let removed = 0;
    try {
      for (const id of ids) {
        await deleteRecording(id);
        removed++;
      }
      setProblem(null);
      setNotice(ids.length === 1 ? '已删除这条录音。' : `已删除 ${removed} 条录音。`);
    } catch (error) {
      setNotice(removed > 0 ? `已删除 ${removed} 条录音。` : '');
      fail(error);
    }
    setSelected(new Set());
    await reload();
  };

  return {
    query,
    setQuery,
    listing,
    imported,
    problem,
    notice,
    selected,
    toggle,
    rename: (id: string, title: string) => act(renameRecording(id, title.trim()), '已重命名。'),
    recover: (id: string) => act(recoverRecording(id), '已恢复这条录音。'),
    play: (id: string) => act(playRecording(id), ''),
    reveal: (id: string) => act(revealRecording(id), ''),
    removeAll,
    reload,
    close: () => closeRecorder().catch(fail),
  };
}

function TitleEditor({ record, onSave, onCancel }: { record: MeetingRecord; onSave: (title: string) => void; onCancel: () => void }) {
  const [title, setTitle] = useState(record.title);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <div class="recorder-rename">
      <TextInput
        label="新标题"
        value={title}
        maxLength={MAX_TITLE_CHARS}
        inputRef={ref}
        onInput={setTitle}
        onKeyDown={(event) => {
          if (event.key === 'Enter') onSave(title);
          if (event.key === 'Escape') {
            event.stopPropagation();
            onCancel();
          }
        }}
      />
      <Button tone="primary" onClick={() => onSave(title)}>
        保存
      </Button>
      <Button tone="quiet" onClick={onCancel}>
        取消
      </Button>
    </div>
  );
}

export function RecorderPage() {
  const library = useLibrary();
  const availability = useTranscriptionAvailability();
  const { ask, dialog } = useConfirm();
  const [editing, setEditing] = useState<string | null>(null);
  const { listing, selected, imported } = library;
  // The imported recording is brought into view once the list holds it.
  useEffect(() => {
    if (imported && listing?.records.some((r) => r.id === imported))
      document.querySelector('.recorder-row-imported')?.scrollIntoView?.({ block: 'nearest' });
  }, [imported, listing]);

  const askDelete = (ids: string[]) =>
    void ask({
      title: ids.length === 1 ? '删除这条录音？' : `删除所选的 ${ids.length} 条录音？`,
      text: '录音文件、转写和纪要会一起删除，无法恢复。',
      confirmLabel: '删除',
      tone: 'danger',
    })
      .then((yes) => (yes ? library.removeAll(ids) : undefined))
      .catch(logFailure('deleting recordings'));

  let body;
  if (listing === null) {
    body = library.problem ? null : <EmptyState icon={LIBRARY_ICON} title="正在读取录音…" />;
  } else if (listing.records.length === 0) {
    body = library.query.trim() ? (
      <EmptyState icon={LIBRARY_ICON} title="没有找到匹配的录音" text="换个词试试，标题和转写内容都能搜索。" />
    ) : (
      <EmptyState icon={LIBRARY_ICON} title="还没有录音" text="录好的会议会列在这里，可以播放、转写和整理纪要。" />
    );
  } else {
    body = (
      <List>
        {listing.records.map((record) => (
          <ListRow
            key={record.id}
            class={record.id === imported ? 'recorder-row recorder-row-imported' : 'recorder-row'}
            current={selected.has(record.id)}
            actions={
              editing === record.id ? undefined : (
                <>
                  {record.id === imported && <span class="recorder-badge">刚导入</span>}
                  {record.status === 'recoverable' && <span class="recorder-badge">可恢复</span>}
                  <IconButton label="重命名" tooltip={`重命名 ${record.title}`} onClick={() => setEditing(record.id)}>
                    <path d={RENAME_ICON} />
                  </IconButton>
                  {record.status === 'recoverable' ? (
                    <IconButton label="恢复" tooltip={`恢复 ${record.title}`} onClick={() => void library.recover(record.id)}>
                      <path d={RECOVER_ICON} />
                    </IconButton>
                  ) : (
                    <IconButton label="播放" tooltip={`播放 ${record.title}`} onClick={() => void library.play(record.id)}>
                      <path d={PLAY_ICON} />
                    </IconButton>
                  )}
                  <IconButton label="在文件夹中显示" tooltip={`在文件夹中显示 ${record.title}`} onClick={() => void library.reveal(record.id)}>
                    <path d={REVEAL_ICON} />
                  </IconButton>
                  <IconButton label="删除" tooltip={`删除 ${record.title}`} tone="danger" onClick={() => askDelete([record.id])}>
                    <path d={DELETE_ICON} />
                  </IconButton>
                </>
              )
            }
          >
            {editing === record.id ? (
              <TitleEditor
                record={record}
                onCancel={() => setEditing(null)}
                onSave={(title) => {
                  setEditing(null);
                  void library.rename(record.id, title);
                }}
              />
            ) : (
              <ListRowButton title={record.title} detail={recordDetail(record)} titleClass="recorder-title" onClick={() => library.toggle(record.id)} />
            )}
            {editing !== record.id && <TranscriptionControls record={record} availability={availability} />}
          </ListRow>
        ))}
      </List>
    );
  }

  return (
    <section class="recorder" aria-label="录音库">
      <div class="recorder-bar">
        <TextInput
          class="recorder-search"
          label="搜索录音"
          type="search"
          placeholder="搜索标题或转写内容"
          value={library.query}
          maxLength={MAX_QUERY_CHARS}
          onInput={library.setQuery}
        />
        <IconButton label="关闭录音页" onClick={() => void library.close()}>
          <path d={CLOSE_ICON} />
        </IconButton>
      </div>
      <RecordingControls onRecordingsChanged={() => void library.reload()} />
      {listing?.truncated && <p class="recorder-note">只显示最近 100 条</p>}
      {/* Why no row offers 转文字 now, said once for all of them before the rows that it explains. */}
      <TranscriptionHint availability={availability} />
      <div class="recorder-list">{body}</div>
      {/* What happened and what is selected stand under the list, so the rows never move under the pointer. */}
      <footer class="recorder-footer">
        <ProblemLine problem={library.problem} />
        {library.notice && (
          <p class="recorder-note" role="status">
            {library.notice}
          </p>
        )}
        {selected.size > 0 && (
          <div class="recorder-selection" role="status">
            <span>已选择 {selected.size} 条</span>
            <Button tone="quiet" onClick={() => askDelete([...selected])}>
              删除所选
            </Button>
          </div>
        )}
      </footer>
      {dialog}
    </section>
  );
}
