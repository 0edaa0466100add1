// The tools page's catalogue of AI web sites: the user's entries under their categories, each with its name,
// its host and a line of its note, and its edit and delete buttons; a new category; the default sites
// beneath; and the service's market, whose entries the user adds one by one. Each row keeps a fixed place at
// its start for the tool's icon, where a default glyph stands until the icon is known.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { AddDesktopProgramDialog } from '../desktop-programs/AddDesktopProgramDialog';
import { useManualOrder, useRowDrag, type ManualOrdering } from '../desktop-programs/useManualOrder';
import { ToolIcon } from '../tool-icon/ToolIcon';
import { Button, Dialog, EmptyState, ProblemLine, Segmented, TextArea, TextField, useConfirm, type Problem } from '../ui';
import {
  type NavigationEntry,
  type NavigationSnapshot,
  ackCleanup,
  addMarketEntry,
  checkUrls,
  confirmationUrls,
  importEntries,
  IMPORT_PART,
  parseSiteList,
  parts,
  skippedNames,
  createCategory,
  deleteEntry,
  getCategories,
  getDefaults,
  getMarket,
  initializeCatalogue,
  isConflict,
  isSaved,
  OperationIds,
  updateEntry,
  wasSkipped,
  type NavigationDraft,
  type NavigationListing,
} from './api';
import { GuestMerge } from './GuestMerge';
import { navigationProblem } from './messages';
import { useNavigationSnapshot } from './useNavigationSnapshot';
import './navigation.css';

const CATALOGUE_ICON = 'M10 3a7 7 0 1 0 0 14a7 7 0 0 0 0-14z M3 10h14 M10 3c2 2 2.8 4.5 2.8 7s-.8 5-2.8 7 M10 3c-2 2-2.8 4.5-2.8 7s.8 5 2.8 7';

function host(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// Categories in the catalogue's order; an entry whose category the list does not name comes after them, under
// its own category.
export function groupByCategory(snapshot: { categories: string[]; entries: NavigationEntry[] }): { name: string; entries: NavigationEntry[] }[] {
  const groups = new Map<string, NavigationEntry[]>();
  for (const name of snapshot.categories) groups.set(name, []);
  for (const entry of snapshot.entries) {
    const group = groups.get(entry.cat);
    if (group) group.push(entry);
    else groups.set(entry.cat, [entry]);
  }
  return [...groups].filter(([, entries]) => entries.length > 0).map(([name, entries]) => ({ name, entries }));
}

function EntryRow({ entry, children, drag }: { entry: NavigationEntry; children?: preact.ComponentChildren; drag?: preact.JSX.HTMLAttributes<HTMLLIElement> }) {
  return (
    <li class="nav-entry" data-entry-id={entry.id} {...drag}>
      <span class="nav-entry-icon" data-tool-icon={entry.id} aria-hidden="true">
        <ToolIcon toolId={entry.id} size={28} />
      </span>
      <span class="nav-entry-text">
        <span class="nav-entry-name">{entry.name}</span>
        <span class="nav-entry-host">{host(entry.url)}</span>
        {entry.note && <span class="nav-entry-note">{entry.note}</span>}
      </span>
      {children && <span class="nav-entry-actions">{children}</span>}
    </li>
  );
}

// With `ordering`, each category's rows follow the user's order and are dragged within it.
function Groups({
  listing,
  actions,
  ordering,
}: {
  listing: { categories: string[]; entries: NavigationEntry[] };
  actions?: (entry: NavigationEntry) => preact.ComponentChildren;
  ordering?: ManualOrdering;
}) {
  const rowDrag = useRowDrag();
  return (
    <>
      {groupByCategory(listing).map((group) => {
        const shown = group.entries.map((entry) => entry.id);
        const entries = ordering ? ordering.arrange(group.name, shown).map((id) => group.entries.find((entry) => entry.id === id)!) : group.entries;
        const drag = (entry: NavigationEntry) =>
          ordering && rowDrag(entry.id, (moved, target) => void ordering.move(group.name, shown, moved, target));
        return (
        <section class="nav-category" key={group.name} aria-label={group.name}>
          <h3 class="nav-category-name">{group.name}</h3>
          <ul class="nav-entries">
            {entries.map((entry) => (
              <EntryRow key={entry.id} entry={entry} drag={drag(entry)}>
                {actions?.(entry)}
              </EntryRow>
            ))}
          </ul>
        </section>
        );
      })}
    </>
  );
}

// The default sites: the database's copy at once, then the service's when it answers.
function useDefaults(snapshot: NavigationSnapshot | null) {
  const [defaults, setDefaults] = useState<NavigationListing | null>(null);
  const generation = snapshot?.generation;
  useEffect(() => {
    if (generation === undefined) return;
    let current = true;
    void getDefaults(generation, 'cacheOnly')
      .then((page) => current && setDefaults(page))
      .catch(logFailure('reading the default sites'))
      .then(() => getDefaults(generation, 'refresh'))
      .then((page) => current && setDefaults(page))
      // The copy already shown stays; the refresh only improves on it.
      .catch(logFailure('refreshing the default sites'));
    return () => {
      current = false;
    };
  }, [generation]);
  return defaults;
}

function EditDialog({
  entry,
  categories,
  onSave,
  onCancel,
}: {
  entry: NavigationEntry;
  categories: string[];
  onSave: (draft: NavigationDraft) => void;
  onCancel: () => void;
}) {
  const [draft, setDraft] = useState<NavigationDraft>({ name: entry.name, url: entry.url, note: entry.note, cat: entry.cat });
  const options = categories.includes(draft.cat) ? categories : [draft.cat, ...categories];
  return (
    <Dialog
      open
      title="编辑网站"
      onCancel={onCancel}
      actions={
        <>
          <Button onClick={onCancel}>取消</Button>
          <Button tone="primary" onClick={() => onSave(draft)}>
            保存
          </Button>
        </>
      }
    >
      <TextField label="名称" layout="above" value={draft.name} onInput={(name) => setDraft({ ...draft, name })} maxLength={80} />
      <TextField label="网址" layout="above" value={draft.url} onInput={(url) => setDraft({ ...draft, url })} />
      <TextField label="说明" layout="above" value={draft.note} onInput={(note) => setDraft({ ...draft, note })} />
      <Segmented label="分类" value={draft.cat} options={options.map((name) => ({ value: name, label: name }))} onChange={(cat) => setDraft({ ...draft, cat })} />
    </Dialog>
  );
}

function AddDialog({
  categories,
  onSave,
  onCancel,
  marketUrls,
  hint,
}: {
  categories: string[];
  onSave: (drafts: NavigationDraft[]) => void;
  onCancel: () => void;
  marketUrls: (urls: string[]) => void;
  hint: string | null;
}) {
  const [mode, setMode] = useState<'one' | 'list'>('one');
  const [draft, setDraft] = useState<NavigationDraft>({ name: '', url: '', note: '', cat: categories[0] ?? '未分类' });
  const [list, setList] = useState('');
  const pasted = parseSiteList(list, draft.cat);
  const urls = mode === 'one' ? (draft.url.trim() ? [draft.url] : []) : pasted.drafts.map((d) => d.url);
  // The addresses are checked against the market once the user pauses typing.
  useEffect(() => {
    const timer = setTimeout(() => marketUrls(urls.slice(0, IMPORT_PART)), 400);
    return () => clearTimeout(timer);
  }, [urls.join('\n')]);
  const ready = mode === 'one' ? Boolean(draft.name.trim() && draft.url.trim()) : pasted.drafts.length > 0 && pasted.unreadable.length === 0;
  return (
    <Dialog
      open
      title="添加网站"
      onCancel={onCancel}
      actions={
        <>
          <Button onClick={onCancel}>取消</Button>
          <Button tone="primary" onClick={() => onSave(mode === 'one' ? [draft] : pasted.drafts)} disabled={!ready}>
            {mode === 'one' || pasted.drafts.length === 0 ? '添加' : `添加 ${pasted.drafts.length} 个`}
          </Button>
        </>
      }
    >
      <div class="nav-add-mode">
        <Segmented
          label="添加方式"
          value={mode}
          options={[
            { value: 'one', label: '一个网站' },
            { value: 'list', label: '粘贴多个' },
          ]}
          onChange={(value) => setMode(value as 'one' | 'list')}
        />
      </div>
      {mode === 'one' ? (
        <>
          <TextField label="名称" layout="above" value={draft.name} onInput={(name) => setDraft({ ...draft, name })} maxLength={80} />
          <TextField label="网址" layout="above" value={draft.url} onInput={(url) => setDraft({ ...draft, url })} />
        </>
      ) : (
        <>
          <div class="nav-add-list">
            <TextArea label="网站列表" value={list} onInput={setList} rows={6} placeholder={'每行一个网站：名称 网址\n例如：写作助手 https://write.example.com'} />
          </div>
          {pasted.unreadable.length > 0 && (
            <p class="nav-notice" role="alert">
              这些行里没有网址：{pasted.unreadable.join('、')}
            </p>
          )}
        </>
      )}
      {hint && (
        <p class="nav-notice" role="status">
          {hint}
        </p>
      )}
      {mode === 'one' && <TextField label="说明" layout="above" value={draft.note} onInput={(note) => setDraft({ ...draft, note })} />}
      <TextField label="分类" layout="above" value={draft.cat} onInput={(cat) => setDraft({ ...draft, cat })} maxLength={40} />
    </Dialog>
  );
}

function CategoryDialog({ onSave, onCancel }: { onSave: (name: string) => void; onCancel: () => void }) {
  const [name, setName] = useState('');
  return (
    <Dialog
      open
      title="新建分类"
      onCancel={onCancel}
      actions={
        <>
          <Button onClick={onCancel}>取消</Button>
          <Button tone="primary" onClick={() => onSave(name)} disabled={!name.trim()}>
            创建
          </Button>
        </>
      }
    >
      <TextField label="分类名称" layout="above" value={name} onInput={setName} maxLength={40} />
    </Dialog>
  );
}

// An address as the catalogue keeps it, for telling whether two name one site: https only, the host in
// lower case without "www.", no fragment, no "/" at the end of the path; null for what is no such address.
export function siteKey(url: string): string | null {
  try {
    const parsed = new URL(/^https:\/\//i.test(url.trim()) ? url.trim() : `https://${url.trim()}`);
    if (parsed.protocol !== 'https:' || !parsed.hostname || parsed.username || parsed.password) return null;
    const host = parsed.host.toLowerCase().replace(/^www\./, '');
    return `https://${host}${parsed.pathname.replace(/\/+$/, '')}${parsed.search}`;
  } catch {
    return null;
  }
}

function Market({ snapshot, onProblem, onNotice }: { snapshot: NavigationSnapshot; onProblem: (problem: Problem | null) => void; onNotice: (text: string) => void }) {
  const [market, setMarket] = useState<NavigationListing | null>(null);
  const [added, setAdded] = useState<Record<string, string>>({});
  // A market site the user has already, under whatever spelling of its address, shows so from the start.
  const mine = new Set(snapshot.entries.map((entry) => siteKey(entry.url)).filter((key): key is string => key !== null));
  const state = (entry: NavigationEntry) => {
    const key = siteKey(entry.url);
    return added[entry.id] ?? (key !== null && mine.has(key) ? '已在我的网站中' : undefined);
  };
  const ids = useRef(new OperationIds());
  useEffect(() => {
    void getMarket(snapshot.generation).then(setMarket, (error: unknown) => onProblem(navigationProblem(errorCode(error))));
  }, [snapshot.generation]);
  const add = (entry: NavigationEntry) => {
    const operationId = ids.current.for({ add: entry.id, revision: snapshot.revision });
    addMarketEntry(snapshot, entry.id, operationId).then(
      (answer) => {
        ids.current.done();
        setAdded({ ...added, [entry.id]: wasSkipped(answer) ? '已在我的网站中' : '已添加' });
      },
      (error: unknown) => {
        const code = errorCode(error);
        if (isSaved(code)) {
          ids.current.done();
          onNotice('已保存');
        } else onProblem(navigationProblem(code));
      },
    );
  };
  if (!market) return <p class="nav-catalogue-loading" role="status">正在读取网站市场…</p>;
  return (
    <section class="nav-market" aria-label="网站市场">
      <Groups
        listing={market}
        actions={(entry) =>
          state(entry) ? (
            <span class="nav-entry-state">{state(entry)}</span>
          ) : (
            <Button tone="quiet" onClick={() => add(entry)} title={`添加 ${entry.name}`}>
              添加
            </Button>
          )
        }
      />
    </section>
  );
}

export function NavigationCatalogue({ shown }: { shown: number }) {
  const { snapshot, loading, problem, reload } = useNavigationSnapshot(shown);
  const defaults = useDefaults(snapshot);
  const [actionProblem, setActionProblem] = useState<Problem | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [editing, setEditing] = useState<NavigationEntry | null>(null);
  const [creating, setCreating] = useState(false);
  const [adding, setAdding] = useState(false);
  const [marketHint, setMarketHint] = useState<string | null>(null);
  const [marketShown, setMarketShown] = useState(false);
  const [categories, setCategories] = useState<string[] | null>(null);
  const [addingProgram, setAddingProgram] = useState(false);
  const ordering = useManualOrder(snapshot?.generation ?? null, 'web');
  const ids = useRef(new OperationIds());
  const { ask, dialog } = useConfirm();
  const groups = snapshot ? groupByCategory(snapshot) : [];

  // A change's outcome: the event that follows a success reads the catalogue again; a conflict reloads at
  // once; a change the service stored says so and reloads without sending it again.
  const run = (request: Promise<unknown>, after?: () => void) =>
    request.then(
      () => {
        ids.current.done();
        setActionProblem(null);
        after?.();
      },
      (error: unknown) => {
        const code = errorCode(error);
        if (isSaved(code)) {
          ids.current.done();
          setNotice('已保存');
          reload();
          after?.();
        } else {
          if (isConflict(code)) reload();
          setActionProblem(navigationProblem(code));
        }
      },
    );

  const openEdit = (entry: NavigationEntry) => {
    if (!snapshot) return;
    setEditing(entry);
    getCategories(snapshot).then(setCategories, () => setCategories(null));
  };
  const save = (entry: NavigationEntry, draft: NavigationDraft) => {
    if (!snapshot) return;
    const operationId = ids.current.for({ update: entry.id, draft, revision: snapshot.revision });
    void run(updateEntry(snapshot, entry.id, draft, operationId), () => setEditing(null));
  };
  const remove = async (entry: NavigationEntry) => {
    if (!snapshot) return;
    const yes = await ask({ title: `删除“${entry.name}”？`, text: '删除后它不会再出现在你的网站中。', confirmLabel: '删除', tone: 'danger' });
    if (!yes) return;
    const operationId = ids.current.for({ delete: entry.id, revision: snapshot.revision });
    void run(deleteEntry(snapshot, entry.id, operationId));
  };
  const newCategory = (name: string) => {
    if (!snapshot) return;
    void run(createCategory(snapshot, name), () => setCreating(false));
  };
  // One site or a pasted list, in parts the import takes at once: the market's addresses are marked while
  // typing; a part the service holds back for market addresses asks about each, and goes again with them
  // confirmed, under a new id.
  const markMarket = (urls: string[]) => {
    if (!snapshot || urls.length === 0) {
      setMarketHint(null);
      return;
    }
    checkUrls(snapshot, urls).then((found) => setMarketHint(found.length > 0 ? `${found.join('、')} 已在网站市场中` : null), logFailure('checking an address'));
  };
  // The part's answer, or null when the user declined a confirmation or the part failed (its problem shown).
  const importPart = async (base: NavigationSnapshot, part: NavigationDraft[], confirmed: string[] = []): Promise<unknown> => {
    const operationId = ids.current.for({ import: part, confirmed, revision: base.revision });
    try {
      const answer = await importEntries(base, part, confirmed, operationId);
      ids.current.done();
      return answer ?? {};
    } catch (error: unknown) {
      const code = errorCode(error);
      const pending = confirmationUrls(code);
      if (pending) {
        for (const url of pending) {
          const yes = await ask({ title: '这是网站市场里的网站', text: `仍要把 ${url} 加到我的网站吗？`, confirmLabel: '仍要添加' });
          if (!yes) return null;
        }
        return importPart(base, part, [...confirmed, ...pending]);
      }
      if (isSaved(code)) {
        ids.current.done();
        return { saved: true };
      }
      if (isConflict(code)) reload();
      setActionProblem(navigationProblem(code));
      return null;
    }
  };
  const addSites = async (drafts: NavigationDraft[]) => {
    if (!snapshot) return;
    let base = snapshot;
    const skipped: string[] = [];
    let saved = false;
    const all = parts(drafts, IMPORT_PART);
    for (const [index, part] of all.entries()) {
      const answer = await importPart(base, part);
      if (answer === null) return;
      skipped.push(...skippedNames(answer));
      const revision = (answer as { revision?: unknown }).revision;
      if ((answer as { saved?: boolean }).saved) {
        // The service holds this part but the local copy is behind: the rest waits for the page to read it.
        saved = true;
        if (index + 1 < all.length) setActionProblem({ text: `已保存前 ${(index + 1) * IMPORT_PART} 个网站，请再添加剩下的。` });
        break;
      }
      if (typeof revision === 'number') base = { ...base, revision };
    }
    setAdding(false);
    setMarketHint(null);
    if (saved) {
      setNotice('已保存');
      reload();
      return;
    }
    setNotice(skipped.length > 0 ? `已在我的网站中：${skipped.join('、')}` : null);
    setActionProblem(null);
  };
  const initialize = () => {
    if (!snapshot) return;
    const operationId = ids.current.for({ initialize: snapshot.namespace });
    void run(initializeCatalogue(snapshot, operationId));
  };
  const acknowledge = () => {
    if (!snapshot) return;
    void run(ackCleanup(snapshot), reload);
  };

  return (
    <>
      <section class="nav-catalogue" aria-label="AI 网站" aria-busy={loading}>
        <h2 class="nav-catalogue-title">AI 网站</h2>
        <ProblemLine problem={problem} />
        {!snapshot && loading && (
          <p class="nav-catalogue-loading" role="status">
            正在读取网站目录…
          </p>
        )}
        {/* One text for the state the catalogue is in; a failed read says its own words above instead. */}
        {snapshot && groups.length === 0 && !problem && (
          loading ? (
            <p class="nav-catalogue-loading" role="status">
              正在读取网站目录…
            </p>
          ) : snapshot.initialized ? (
            <EmptyState icon={CATALOGUE_ICON} title="还没有网站" text="目录里还没有 AI 网站。" />
          ) : snapshot.signedIn ? (
            <EmptyState icon={CATALOGUE_ICON} title="网站目录还没有建立" text="点“建立网站目录”，常用的 AI 网站就会出现在这里。" />
          ) : (
            <EmptyState icon={CATALOGUE_ICON} title="网站目录还没有准备好" text="连上网络后，常用的 AI 网站会自动出现在这里。" />
          )
        )}
        <ProblemLine problem={ordering.problem} />
        <Groups
          listing={snapshot ?? { categories: [], entries: [] }}
          ordering={ordering}
          actions={(entry) => (
            <>
              <Button tone="quiet" onClick={() => openEdit(entry)} title={`编辑 ${entry.name}`}>
                编辑
              </Button>
              <Button tone="quiet" onClick={() => void remove(entry)} title={`删除 ${entry.name}`}>
                删除
              </Button>
            </>
          )}
        />
      </section>
      {snapshot && (
        <section class="nav-tools" aria-label="管理网站">
          {snapshot.signedIn && <GuestMerge snapshot={snapshot} />}
          <ProblemLine problem={actionProblem} />
          {notice && (
            <p class="nav-notice" role="status">
              {notice}
            </p>
          )}
          {snapshot.cleanupNotice && (
            <p class="nav-notice">
              旧的网站记录已经整理过了。 <Button tone="quiet" onClick={acknowledge}>知道了</Button>
            </p>
          )}
          <div class="nav-tool-buttons">
            {!snapshot.initialized && <Button onClick={initialize}>建立网站目录</Button>}
            <Button tone="primary" onClick={() => setAdding(true)}>添加网站</Button>
            <Button onClick={() => setCreating(true)}>新建分类</Button>
            <Button onClick={() => setMarketShown(!marketShown)}>{marketShown ? '收起网站市场' : '网站市场'}</Button>
            <Button onClick={() => setAddingProgram(true)}>添加本机程序</Button>
          </div>
          {marketShown && <Market snapshot={snapshot} onProblem={setActionProblem} onNotice={setNotice} />}
        </section>
      )}
      {defaults && defaults.entries.length > 0 && (
        <section class="nav-catalogue nav-defaults" aria-label="常用 AI 网站">
          <h2 class="nav-catalogue-title">常用 AI 网站</h2>
          <Groups listing={defaults} />
        </section>
      )}
      {editing && (
        <EditDialog entry={editing} categories={categories ?? snapshot?.categories ?? []} onSave={(draft) => save(editing, draft)} onCancel={() => setEditing(null)} />
      )}
      {adding && (
        <AddDialog categories={snapshot?.categories ?? []} onSave={(drafts) => void addSites(drafts)} onCancel={() => setAdding(false)} marketUrls={markMarket} hint={marketHint} />
      )}
      {addingProgram && snapshot && (
        <AddDesktopProgramDialog generation={snapshot.generation} onAdded={() => (setAddingProgram(false), setNotice('已添加本机程序'))} onClose={() => setAddingProgram(false)} />
      )}
      {creating && <CategoryDialog onSave={newCategory} onCancel={() => setCreating(false)} />}
      {dialog}
    </>
  );
}
