// The workbench's home page: the search field over every tool, the entry points (capture, dictation and
// asking quick AI about the typed text), a guest's first-run choice of tools, and the tool list grouped as
// 收藏, 最近使用, the default sites and then by category. Enter opens the first row, a click any row; a tool's own actions sit at
// the row's end. The list is read from the cache first (while there is none yet) and then with detection,
// and again whenever the native side says it may have changed.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { commonSentence, errorCode, logFailure } from '../bridge';
import { captureStartProblem } from '../capture/CapturePanel';
import { DesktopAppActions, isDesktopAppId } from '../desktop-programs/DesktopAppActions';
import { isOrderable, useManualOrder, useRowDrag } from '../desktop-programs/useManualOrder';
import { DictationControl } from '../dictation/DictationControl';
import { getSnapshot, onRefresh } from '../navigation/api';
import { startCapture } from '../shell/api';
import { ToolIcon } from '../tool-icon/ToolIcon';
import { Button, IconButton, List, ListRow, ListRowButton, ProblemLine, Switch, TextInput, type Problem } from '../ui';
import {
  completeOnboarding,
  getOnboardingState,
  launchTool,
  listTools,
  onListChanged,
  openQuickAiWithDraft,
  relinkDesktopTool,
  setToolFavorite,
  setToolSelected,
  TOOL_LIST_INVALID,
  type LauncherTool,
  type OnboardingState,
} from './api';
import './tools.css';

const RECENT_SHOWN = 6;
const RECENT_TITLE = '最近使用';
const DEFAULTS_TITLE = '常用 AI 网站';
const isDefaultSite = (tool: LauncherTool) => tool.id.startsWith('default:');
const CAPTURE_ICON = 'M3.5 7V4.5h3 M13.5 4.5h3V7 M16.5 13v2.5h-3 M6.5 15.5h-3V13 M7.5 10h5 M10 7.5v5';
const STAR_ICON = 'M10 3.2l2 4.3 4.6.5-3.4 3.1 1 4.6L10 13.4l-4.2 2.3 1-4.6L3.4 8l4.6-.5z';

const MESSAGES: Record<string, string> = {
  [TOOL_LIST_INVALID]: '工具列表的内容无法识别。',
  tool_not_found: '找不到这个工具，列表可能已经变了。',
  app_not_installed: '这个程序已经不在本机了。',
  app_launch_failed: '程序没有启动。',
  desktop_missing_executable: '找不到这个程序的文件。',
  desktop_invalid_executable: '这个文件不是可以启动的程序。',
  app_path_mismatch: '选中的文件不是这个工具的程序。',
  invalid_app_path: '请选择本机上的文件。',
  at_least_three_tools_required: '请至少选择三个工具。',
  navigation_identity_changed: '账号刚刚变了，请再试一次。',
  tool_selection_not_allowed: '这个工具不能隐藏。',
};

export function toolProblem(code: string): Problem {
  if (code.startsWith('web_launch_failed:')) return { text: '网址没有在浏览器中打开。', code };
  const known = MESSAGES[code];
  if (known) return { text: known, code };
  const common = commonSentence(code);
  if (common) return { text: common };
  return { text: '操作没有完成，请再试一次。', code };
}

const matches = (tool: LauncherTool, query: string) => {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [tool.name, ...tool.aliases, ...tool.keywords].some((text) => text.toLowerCase().includes(q));
};

// Built-in programs and browsers can be hidden; the catalogue's own rows are always shown.
const choosable = (tool: LauncherTool) => !tool.custom;

interface Group {
  key: string;
  title: string;
  tools: LauncherTool[];
}

// A program's row of a category takes part in the category's order; the web tools in it keep their places.
const inAppOrder = (tool: LauncherTool) => tool.kind === 'app' && isOrderable('app', tool.id);

// `arrange` puts a category's program ids in the user's order, in the places the programs take.
export function groupTools(
  tools: LauncherTool[],
  query: string,
  showHidden: boolean,
  arrange: (category: string, ids: string[]) => string[] = (_category, ids) => ids,
): Group[] {
  if (query.trim()) {
    const found = tools.filter((tool) => matches(tool, query));
    return found.length ? [{ key: 'found', title: '搜索结果', tools: found }] : [];
  }
  const shown = tools.filter((tool) => tool.selected || showHidden);
  const groups: Group[] = [];
  const favourites = shown.filter((tool) => tool.favorite);
  if (favourites.length) groups.push({ key: 'favourites', title: '收藏', tools: favourites });
  const recent = shown
    .filter((tool) => tool.recentRank !== null)
    .sort((a, b) => (a.recentRank ?? 0) - (b.recentRank ?? 0))
    .slice(0, RECENT_SHOWN);
  if (recent.length) groups.push({ key: 'recent', title: RECENT_TITLE, tools: recent });
  // The default sites keep their stored category, which is the recent heading's name: they are the
  // suggested sites, under a heading of their own, and only what the user opened is recent.
  const suggested = shown.filter(isDefaultSite);
  if (suggested.length) groups.push({ key: 'defaults', title: DEFAULTS_TITLE, tools: suggested });
  const byCategory = new Map<string, LauncherTool[]>();
  for (const tool of shown.filter((member) => !isDefaultSite(member)))
    byCategory.set(tool.category, [...(byCategory.get(tool.category) ?? []), tool]);
  for (const [title, members] of byCategory) {
    const byId = new Map(members.map((tool) => [tool.id, tool]));
    const arranged = arrange(title, members.filter(inAppOrder).map((tool) => tool.id)).map((id) => byId.get(id)!);
    const ordered = members.map((tool) => (inAppOrder(tool) ? arranged.shift()! : tool));
    groups.push({ key: `category:${title}`, title, tools: ordered });
  }
  return groups;
}

function statusText(tool: LauncherTool): string {
  if (tool.status === 'not_installed') return '未安装';
  if (tool.status === 'missing_path') return '找不到程序';
  if (!tool.selected) return '已隐藏';
  return isDefaultSite(tool) ? DEFAULTS_TITLE : tool.category;
}

// The list: cached first while there is none, then detected; again on every change the native side names.
function useToolList() {
  const [tools, setTools] = useState<LauncherTool[] | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const have = useRef(false);
  const reload = () => {
    const read = (cacheOnly: boolean) =>
      listTools(cacheOnly).then((list) => {
        have.current = true;
        setTools(list);
        setProblem(null);
      });
    const first = have.current ? Promise.resolve() : read(true).catch(logFailure('reading the cached tool list'));
    return first.then(() => read(false)).catch((error) => setProblem(toolProblem(errorCode(error))));
  };
  useEffect(() => {
    void reload();
    return onListChanged(() => void reload());
  }, []);
  return { tools, problem, reload };
}

// The account generation the catalogue's changes carry, read (from the catalogue's local copy, and again
// whenever the account changes) only while the list holds programs: only the actions of those the user
// added and the programs' order need it.
function useGeneration(needed: boolean) {
  const [generation, setGeneration] = useState<number | null>(null);
  useEffect(() => {
    if (!needed) return;
    const read = () => getSnapshot(true).then((snapshot) => setGeneration(snapshot.generation), logFailure('reading the account generation'));
    void read();
    return onRefresh((identityChanged) => {
      if (identityChanged) void read();
    });
  }, [needed]);
  return needed ? generation : null;
}

function Onboarding({ tools, onDone }: { tools: LauncherTool[]; onDone: () => void }) {
  const offered = tools.filter((tool) => choosable(tool) && tool.kind === 'app');
  const [chosen, setChosen] = useState<string[]>([]);
  const [problem, setProblem] = useState<Problem | null>(null);
  const toggle = (id: string, on: boolean) => setChosen((now) => (on ? [...now, id] : now.filter((x) => x !== id)));
  const finish = () =>
    completeOnboarding(chosen).then(onDone, (error) => setProblem(toolProblem(errorCode(error))));
  return (
    <section class="panel tools-onboarding" aria-label="选择常用工具">
      <h2>选择常用工具</h2>
      <p class="tools-onboarding-hint">选出至少三个你常用的工具，它们会显示在列表里。随时可以在列表中显示或隐藏。</p>
      <div class="tools-onboarding-choices">
        {offered.map((tool) => (
          <label key={tool.id} class="tools-onboarding-choice">
            <Switch label={tool.name} checked={chosen.includes(tool.id)} onChange={(on) => toggle(tool.id, on)} />
            <span>{tool.name}</span>
          </label>
        ))}
      </div>
      <div class="tools-onboarding-actions">
        <Button tone="primary" disabled={chosen.length < 3} onClick={finish}>
          完成
        </Button>
      </div>
      <ProblemLine problem={problem} />
    </section>
  );
}

export function ToolsPage({ shown }: { shown: number }) {
  const { tools, problem: listProblem, reload } = useToolList();
  const [query, setQuery] = useState('');
  const [showHidden, setShowHidden] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [onboarding, setOnboarding] = useState<OnboardingState | null>(null);
  const search = useRef<HTMLInputElement>(null);

  useEffect(() => {
    search.current?.focus();
    search.current?.select();
  }, [shown]);
  const readOnboarding = () =>
    getOnboardingState().then(setOnboarding, (error) => setProblem(toolProblem(errorCode(error))));
  useEffect(() => {
    void readOnboarding();
    // Signing in or out changes whose first-run choice it is.
    return onListChanged(() => void readOnboarding());
  }, []);

  const generation = useGeneration(Boolean(tools?.some((tool) => tool.kind === 'app')));
  const order = useManualOrder(generation, 'app');
  const rowDrag = useRowDrag();
  // A program's row in its category's group is dragged within that group.
  const drag = (group: Group, tool: LauncherTool) => {
    if (!group.key.startsWith('category:') || generation === null || !inAppOrder(tool)) return undefined;
    const shownIds = group.tools.filter(inAppOrder).map((member) => member.id);
    return rowDrag(tool.id, (moved, target) => void order.move(group.title, shownIds, moved, target));
  };
  const groups = useMemo(() => groupTools(tools ?? [], query, showHidden, order.arrange), [tools, query, showHidden, order.arrange]);
  const report = (error: unknown) => setProblem(toolProblem(errorCode(error)));
  const act = (request: () => Promise<unknown>, refresh = true) => {
    setProblem(null);
    request().then(() => (refresh ? reload() : undefined), report);
  };
  const launch = (tool: LauncherTool) => act(() => launchTool(tool.id));
  const relink = (tool: LauncherTool) => act(() => relinkDesktopTool(tool.id));
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    const first = groups[0]?.tools[0];
    if (first) {
      event.preventDefault();
      launch(first);
    }
  };
  const draft = query.trim();

  return (
    <section class="panel tools-page" aria-label="工具列表">
      <div class="tools-bar">
        <TextInput
          class="tools-search"
          label="搜索工具"
          type="search"
          placeholder="搜索工具，回车打开第一个"
          value={query}
          onInput={setQuery}
          onKeyDown={onKeyDown}
          inputRef={search}
        />
        <Button disabled={!draft} onClick={() => act(() => openQuickAiWithDraft(draft), false)} title="把输入的文字交给快捷 AI">
          问 AI
        </Button>
        <IconButton
          label="截图"
          onClick={() => {
            setProblem(null);
            startCapture('region', 'edit').catch((error) => setProblem(captureStartProblem(errorCode(error))));
          }}
        >
          <path d={CAPTURE_ICON} />
        </IconButton>
        <DictationControl />
      </div>
      <ProblemLine problem={problem ?? listProblem ?? order.problem} />
      {onboarding && !onboarding.completed && tools && (
        <Onboarding
          tools={tools}
          onDone={() => {
            void readOnboarding();
            void reload();
          }}
        />
      )}
      <div class="tools-options">
        <label class="tools-option">
          <Switch label="显示隐藏的工具" checked={showHidden} onChange={setShowHidden} />
          <span>显示隐藏的工具</span>
        </label>
      </div>
      {tools && groups.length === 0 && <p class="tools-empty">{query.trim() ? '没有找到匹配的工具。' : '还没有显示的工具。'}</p>}
      {groups.map((group) => (
        <div class="tools-group" key={group.key} role="group" aria-label={group.title}>
          <h3 class="tools-group-title">{group.title}</h3>
          <List>
            {group.tools.map((tool) => (
              <ListRow
                key={tool.id}
                class={`tools-row${tool.available ? '' : ' tools-row-unavailable'}`}
                drag={drag(group, tool)}
                actions={
                  <>
                    {tool.status === 'not_installed' && <Button onClick={() => launch(tool)}>下载</Button>}
                    {tool.relinkable && !tool.custom && (
                      <Button onClick={() => relink(tool)}>重新定位…</Button>
                    )}
                    {isDesktopAppId(tool.id) && generation !== null && (
                      <DesktopAppActions generation={generation} app={{ id: tool.id, name: tool.name, category: tool.category }} onChanged={() => void reload()} />
                    )}
                    {choosable(tool) && (
                      <Button tone="quiet" onClick={() => act(() => setToolSelected(tool.id, !tool.selected))}>
                        {tool.selected ? '隐藏' : '显示'}
                      </Button>
                    )}
                    <IconButton
                      label={`收藏 ${tool.name}`}
                      pressed={tool.favorite}
                      onClick={() => act(() => setToolFavorite(tool.id, !tool.favorite))}
                    >
                      <path d={STAR_ICON} />
                    </IconButton>
                  </>
                }
              >
                <ToolIcon toolId={tool.id} />
                <ListRowButton title={tool.name} detail={statusText(tool)} titleClass="tools-row-name" onClick={() => launch(tool)} />
              </ListRow>
            ))}
          </List>
        </div>
      ))}
    </section>
  );
}
