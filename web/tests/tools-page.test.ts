// The tools page against a fake native side: every control's call and its arguments, the list read from
// the cache and then with detection and again on the events that say it changed, the first-run choice of
// a guest, and a list answer of the wrong shape shown as an error. The workbench's entry points (capture,
// dictation, asking quick AI) live on this page too.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { groupTools } from '../src/tools/ToolsPage';
import type { LauncherTool } from '../src/tools/api';
import { answersRead, ok, PageHarness, recordDrops, refuse, type FakeAnswer } from './page-harness';

type Tool = Record<string, unknown>;
const tool = (id: string, name: string, more: Partial<Tool> = {}): Tool => ({
  id,
  name,
  aliases: [],
  keywords: [],
  category: '开发工具',
  kind: 'app',
  available: true,
  favorite: false,
  recentRank: null,
  custom: false,
  selected: true,
  relinkable: true,
  status: 'installed',
  detectionSource: 'system',
  ...more,
});

class FakeTools {
  tools: Tool[] = [
    tool('cursor', 'Cursor', { aliases: ['cur'], favorite: true, recentRank: 2 }),
    tool('vscode', 'Visual Studio Code', { aliases: ['vsc'], keywords: ['编辑器'], status: 'missing_path', available: false, detectionSource: null }),
    tool('wps', 'WPS Office', { category: '办公', status: 'not_installed', available: false, detectionSource: null }),
    tool('browser:ab', 'Chromium', { category: '其他', keywords: ['浏览器', 'browser'], relinkable: false, selected: false }),
    tool('e1', 'DeepSeek', { kind: 'web', category: 'AI 助手', custom: true, relinkable: false, status: 'web', detectionSource: null, recentRank: 1, iconHost: 'chat.deepseek.com' }),
  ];
  onboarding = { completed: true, selectedToolIds: [] as string[] };
  orders: unknown[] = [];
  listAnswer: (() => FakeAnswer) | null = null;
  captureRunning = false;
  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      case 'list_tools':
        return this.listAnswer ? this.listAnswer() : ok(this.tools);
      case 'get_launcher_onboarding_state':
        return ok(this.onboarding);
      case 'launch_tool':
        return args.toolId === 'wps' ? refuse('app_launch_failed') : ok(null);
      case 'set_tool_favorite':
      case 'set_tool_selected':
      case 'complete_launcher_onboarding':
      case 'open_quick_ai_with_draft':
        return ok(null);
      case 'relink_desktop_tool':
        return ok(true);
      case 'get_tool_icon':
        return ok(null);
      case 'get_navigation_orders':
        return ok(this.orders);
      case 'save_navigation_order':
        return ok({ ...(args.order as object), revision: (args.order as { revision: number }).revision + 1 });
      case 'manage_desktop_navigation':
        return ok(args.toolId ?? null);
      case 'start_capture':
        return this.captureRunning ? refuse('capture_already_active') : ok(null);
      case 'get_workbench_page':
        return ok({ page: 'tools', revision: 1 });
      case 'get_voice_status':
        return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
      case 'get_navigation_snapshot':
        return ok({ namespace: 'guest', generation: 0, signedIn: false, userId: null, records: [], categories: [], total: 0, page: 1, pageSize: 100, revision: 0, initialized: true, cleanupNotice: false, source: 'local' });
      default:
        return refuse('not_in_this_test');
    }
  };
}

describe('the grouping', () => {
  it('keeps the recent heading for what was opened and gives the default sites a heading of their own', () => {
    const d = (hex: string) => `default:${hex.repeat(64)}`;
    const tools = [
      tool(d('a'), '甲站', { kind: 'web', category: '最近使用' }),
      tool('b', 'B', { recentRank: 1 }),
      tool(d('c'), '丙站', { kind: 'web', category: '最近使用', recentRank: 2 }),
    ] as unknown as LauncherTool[];
    const groups = groupTools(tools, '', false);
    expect(groups.map((g) => [g.title, g.tools.map((t) => t.name)])).toEqual([
      ['最近使用', ['B', '丙站']],
      ['常用 AI 网站', ['甲站', '丙站']],
      ['开发工具', ['B']],
    ]);
  });
});

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);
const listCalls = (calls: { command: string; args: Record<string, unknown> }[]) => calls.filter((c) => c.command === 'list_tools').map((c) => c.args);
const group = (page: Page, name: string) => page.getByRole('group', { name, exact: true });

describe('the tools page', () => {
  it('reads the cached list first, then the detected one, and groups it as favourites, recent and categories', async () => {
    const native = new FakeTools();
    const { page, calls } = await harness.open('launcher', native.answer);
    await group(page, '收藏').waitFor();
    expect(listCalls(calls).slice(0, 2)).toEqual([{ cacheOnly: true }, {}]);
    const titles = await page.locator('.tools-group-title').allTextContents();
    expect(titles).toEqual(['收藏', '最近使用', '开发工具', '办公', 'AI 助手']);
    expect(await group(page, '最近使用').locator('.tools-row-name').allTextContents()).toEqual(['DeepSeek', 'Cursor']);
    // A hidden browser shows only when asked for.
    expect(await page.getByText('Chromium').count()).toBe(0);
    await page.getByRole('switch', { name: '显示隐藏的工具' }).click();
    await group(page, '其他').getByText('Chromium').waitFor();
    // Every row carries its icon.
    expect(await page.locator('.tools-row .tool-icon[data-tool-id="e1"]').count()).toBeGreaterThan(0);
    for (const event of ['launcher-tools-refresh-requested', 'navigation://library-changed', 'navigation://identity-changed']) {
      const before = listCalls(calls).length;
      await emit(page, event, {});
      await expect.poll(() => listCalls(calls).length).toBe(before + 1);
      expect(listCalls(calls).at(-1)).toEqual({});
    }
    await page.close();
  });

  it('filters by name, alias and keyword as one types, opens the first row on Enter and any row on a click', async () => {
    const native = new FakeTools();
    const { page, calls } = await harness.open('launcher', native.answer);
    const search = page.getByRole('searchbox', { name: '搜索工具' });
    await group(page, '收藏').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('搜索工具');
    for (const [typed, names] of [
      ['visual', ['Visual Studio Code']],
      ['VSC', ['Visual Studio Code']],
      ['编辑器', ['Visual Studio Code']],
      ['browser', ['Chromium']],
      ['zzz', []],
    ] as const) {
      await search.fill(typed);
      await expect.poll(() => page.locator('.tools-row-name').allTextContents()).toEqual(names);
    }
    await page.getByText('没有找到匹配的工具。').waitFor();
    await search.fill('cur');
    await search.press('Enter');
    await page.getByRole('button', { name: '问 AI' }).click();
    await search.fill('');
    await group(page, '办公').locator('.ui-list-row-open').click();
    await page.getByRole('alert').waitFor();
    expect(await page.getByRole('alert').textContent()).toContain('程序没有启动');
    expect(calls.filter((c) => c.command === 'launch_tool' || c.command === 'open_quick_ai_with_draft').map((c) => [c.command, c.args])).toEqual([
      ['launch_tool', { toolId: 'cursor' }],
      ['open_quick_ai_with_draft', { input: 'cur' }],
      ['launch_tool', { toolId: 'wps' }],
    ]);
    // Shown again, the field takes the focus with its text selected.
    await search.fill('deep');
    await page.getByRole('button', { name: '问 AI' }).focus();
    await emit(page, 'workbench://page', { page: 'tools', revision: 2 });
    await expect.poll(() => page.evaluate(() => [document.activeElement?.getAttribute('aria-label'), String(window.getSelection())])).toEqual(['搜索工具', 'deep']);
    await page.close();
  });

  it('stars, hides and shows, downloads and relinks from the row, reading the list again after each', async () => {
    const native = new FakeTools();
    const { page, calls } = await harness.open('launcher', native.answer);
    await group(page, '收藏').waitFor();
    const dev = group(page, '开发工具');
    await dev.getByRole('button', { name: '收藏 Cursor' }).click();
    await dev.getByRole('button', { name: '收藏 Visual Studio Code' }).click();
    await dev.locator('.tools-row').filter({ hasText: 'Visual Studio Code' }).getByRole('button', { name: '重新定位…' }).click();
    await group(page, '办公').getByRole('button', { name: '下载' }).click();
    await dev.getByRole('button', { name: '隐藏' }).first().click();
    await page.getByRole('switch', { name: '显示隐藏的工具' }).click();
    await group(page, '其他').getByRole('button', { name: '显示' }).click();
    const watched = ['set_tool_favorite', 'relink_desktop_tool', 'set_tool_selected'];
    await expect.poll(() => calls.filter((c) => watched.includes(c.command)).length).toBe(5);
    expect(calls.filter((c) => watched.includes(c.command) || (c.command === 'launch_tool')).map((c) => [c.command, c.args])).toEqual([
      ['set_tool_favorite', { toolId: 'cursor', favorite: false }],
      ['set_tool_favorite', { toolId: 'vscode', favorite: true }],
      ['relink_desktop_tool', { toolId: 'vscode' }],
      ['launch_tool', { toolId: 'wps' }],
      ['set_tool_selected', { toolId: 'cursor', selected: false }],
      ['set_tool_selected', { toolId: 'browser:ab', selected: true }],
    ]);
    // The catalogue's own rows cannot be hidden: no 显示/隐藏 on them.
    expect(await group(page, 'AI 助手').getByRole('button', { name: '隐藏' }).count()).toBe(0);
    await expect.poll(() => listCalls(calls).length).toBeGreaterThanOrEqual(2 + 5);
    await page.close();
  });

  it('offers 重新定位… on every built-in program, found, lost or never found, and on nothing else', async () => {
    const native = new FakeTools();
    native.tools.push(tool('app:1', 'Mousepad', { category: '办公', custom: true, detectionSource: 'linked' }));
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('switch', { name: '显示隐藏的工具' }).click();
    await group(page, '其他').getByText('Chromium').waitFor();
    const offers = async (name: string) => page.locator('.tools-row').filter({ hasText: name }).first().getByRole('button', { name: '重新定位…' }).count();
    expect(await offers('Cursor')).toBe(1);
    expect(await offers('Visual Studio Code')).toBe(1);
    expect(await offers('WPS Office')).toBe(1);
    expect(await offers('Chromium')).toBe(0);
    expect(await offers('Mousepad')).toBe(0);
    expect(await offers('DeepSeek')).toBe(0);
    await group(page, '办公').locator('.tools-row').filter({ hasText: 'WPS Office' }).getByRole('button', { name: '重新定位…' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'relink_desktop_tool').map((c) => c.args)).toEqual([{ toolId: 'wps' }]);
    await page.close();
  });

  it("orders a category as the user ordered it and offers an added program's own actions", async () => {
    const native = new FakeTools();
    native.tools.push(
      tool('app:1', 'Mousepad', { category: '开发工具', custom: true, detectionSource: 'linked' }),
      tool('app:2', 'Gone', { category: '开发工具', custom: true, status: 'missing_path', available: false, detectionSource: 'linked' }),
    );
    native.orders = [{ kind: 'app', category: '开发工具', ids: ['app:2', 'vscode', 'app:1'], revision: 3 }];
    const { page, calls } = await harness.open('launcher', native.answer);
    const dev = group(page, '开发工具');
    await expect.poll(() => dev.locator('.tools-row-name').allTextContents()).toEqual(['Gone', 'Visual Studio Code', 'Mousepad', 'Cursor']);
    expect(calls.find((c) => c.command === 'get_navigation_orders')?.args).toEqual({ generation: 0 });
    // A built-in program dragged onto an added one: the category's programs saved in that order, the drag
    // carrying the row's id.
    const drops = await recordDrops(page);
    const row = (name: string) => dev.locator('.tools-row').filter({ hasText: name });
    await row('Cursor').dragTo(row('Gone'));
    await expect.poll(() => dev.locator('.tools-row-name').allTextContents()).toEqual(['Cursor', 'Gone', 'Visual Studio Code', 'Mousepad']);
    expect(calls.filter((c) => c.command === 'save_navigation_order').map((c) => c.args)).toEqual([
      { generation: 0, order: { kind: 'app', category: '开发工具', ids: ['cursor', 'app:2', 'vscode', 'app:1'], revision: 3 } },
    ]);
    expect(await drops()).toEqual(['cursor']);
    // Rows of the favourites and of other categories are not part of the order: a drop there moves nothing.
    await group(page, '收藏').locator('.tools-row').filter({ hasText: 'Cursor' }).dragTo(row('Mousepad'));
    await group(page, '办公').locator('.tools-row').dragTo(row('Mousepad'));
    await answersRead(page);
    expect(calls.filter((c) => c.command === 'save_navigation_order')).toHaveLength(1);
    // An added program has its own actions and no relink of a built-in program, nor 显示/隐藏.
    const gone = dev.locator('.tools-row').filter({ hasText: 'Gone' });
    expect(await gone.getByRole('button', { name: '重新定位…' }).count()).toBe(0);
    expect(await gone.getByRole('button', { name: '隐藏' }).count()).toBe(0);
    await gone.getByRole('button', { name: '重新选择' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'manage_desktop_navigation').map((c) => c.args)).toEqual([
      { action: 'relink', generation: 0, toolId: 'app:2' },
    ]);
    await page.close();
  });

  it.each([
    ['a record with a key it does not know', (t: Tool[]) => [{ ...t[0], extra: 1 }]],
    ['a record without a key', (t: Tool[]) => [Object.fromEntries(Object.entries(t[0]).filter(([k]) => k !== 'status'))]],
    ['a number where a boolean belongs', (t: Tool[]) => [{ ...t[0], favorite: 1 }]],
    ['a rank that is not a whole number', (t: Tool[]) => [{ ...t[0], recentRank: 1.5 }]],
    ['an object in place of the list', () => ({ tools: [] })],
  ])('shows an error for %s', async (_what, shape) => {
    const native = new FakeTools();
    native.listAnswer = () => ok(shape(native.tools));
    const { page } = await harness.open('launcher', native.answer);
    await page.getByText('工具列表的内容无法识别').waitFor();
    expect(await page.locator('.tools-row').count()).toBe(0);
    await page.close();
  });

  it("lets a guest choose three or more tools on first run, without keeping search or launching from working", async () => {
    const native = new FakeTools();
    native.onboarding = { completed: false, selectedToolIds: [] };
    // A program the user added and a web site of the catalogue beside the built-in programs and the browser.
    native.tools = [
      ...native.tools,
      tool('desktop:7', 'Mousepad', { category: '其他', custom: true, relinkable: false, detectionSource: null }),
      tool('default:doubao', '豆包', { kind: 'web', category: 'AI 助手', relinkable: false, status: 'web', detectionSource: null, iconHost: 'www.doubao.com' }),
    ];
    const { page, calls } = await harness.open('launcher', native.answer);
    const panel = page.getByRole('region', { name: '选择常用工具' });
    await panel.waitFor();
    // Offered: the built-in programs the list holds for this platform (found or not) and the browser, in the
    // list's order; never a web site or a program of the user's own, which are shown anyway.
    expect(await panel.getByRole('switch').evaluateAll((switches) => switches.map((s) => s.getAttribute('aria-label') ?? s.textContent))).toEqual([
      'Cursor',
      'Visual Studio Code',
      'WPS Office',
      'Chromium',
    ]);
    const done = panel.getByRole('button', { name: '完成' });
    await panel.getByRole('switch', { name: 'Cursor' }).click();
    await panel.getByRole('switch', { name: 'WPS Office' }).click();
    expect(await done.isDisabled()).toBe(true);
    // The list under it still works.
    await page.getByRole('searchbox', { name: '搜索工具' }).fill('cur');
    await page.getByRole('searchbox', { name: '搜索工具' }).press('Enter');
    await expect.poll(() => calls.filter((c) => c.command === 'launch_tool').map((c) => c.args)).toEqual([{ toolId: 'cursor' }]);
    await panel.getByRole('switch', { name: 'Chromium' }).click();
    native.onboarding = { completed: true, selectedToolIds: ['cursor', 'wps', 'browser:ab'] };
    await done.click();
    await panel.waitFor({ state: 'hidden' });
    expect(calls.filter((c) => c.command === 'complete_launcher_onboarding').map((c) => c.args)).toEqual([{ toolIds: ['cursor', 'wps', 'browser:ab'] }]);
    await page.close();
  });

  it('starts, stops and restarts a dictation from the tools page, and says why a start was refused', async () => {
    const native = new FakeTools();
    const recording = (sessionId: number, stopRequested = false) => ({ sessionId, generation: sessionId, phase: 'recording', stopRequested, errorCode: null });
    let refuseToggle = true;
    const answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
      if (command === 'toggle_voice_input') return refuseToggle ? refuse('update_required') : ok(recording(3));
      if (command === 'stop_voice_input') return ok(recording(3, true));
      if (command === 'start_voice_input') return ok(recording(4));
      return native.answer(command, args);
    };
    const { page, calls } = await harness.open('launcher', answer);
    await page.getByRole('heading', { name: '工具', exact: true }).waitFor();
    await page.getByRole('button', { name: '语音输入' }).click();
    await page.getByRole('group', { name: '语音输入' }).getByRole('alert').waitFor();
    expect(await page.getByRole('group', { name: '语音输入' }).getByRole('alert').textContent()).toBe('正在安装更新');

    refuseToggle = false;
    await page.getByRole('button', { name: '语音输入' }).click();
    await emit(page, 'voice://status', recording(3));
    await page.getByText('正在聆听').waitFor();
    await page.getByRole('button', { name: '停止听写' }).click();
    await emit(page, 'voice://status', recording(3, true));
    await expect.poll(() => page.getByRole('button', { name: '停止听写' }).isDisabled(), { timeout: 20000 }).toBe(true);
    await page.getByRole('button', { name: '重新开始听写' }).click();
    await emit(page, 'voice://status', { sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
    await page.getByRole('button', { name: '语音输入' }).waitFor();

    const voice = calls.filter((c) => c.command.endsWith('_voice_input'));
    expect(voice.map((c) => [c.command, c.args])).toEqual([
      ['toggle_voice_input', {}],
      ['toggle_voice_input', {}],
      ['stop_voice_input', { sessionId: 3 }],
      ['start_voice_input', {}],
    ]);
    await page.close();
  });
  it('starts a region capture from its button on the tools page and the capture the user chose from the capture page', async () => {
    const native = new FakeTools();
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('heading', { name: '工具', exact: true }).waitFor();
    await page.getByRole('button', { name: '截图', exact: true }).click();
    const panel = page.getByRole('region', { name: '截图' });
    await panel.getByRole('radiogroup', { name: '截图方式' }).getByRole('radio', { name: '窗口' }).click();
    await panel.getByRole('radiogroup', { name: '截图后' }).getByRole('radio', { name: '复制' }).click();
    await panel.getByRole('button', { name: '开始截图' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'start_capture').map((c) => c.args)).toEqual([
      { mode: 'region', afterCapture: 'edit' },
      { mode: 'window', afterCapture: 'copy' },
    ]);
    // Every choice reaches the command by its name.
    for (const [mode, modeLabel, after, afterLabel] of [
      ['auto', '自动', 'save', '保存'],
      ['screen', '全屏', 'ocr', '识别文字'],
      ['region', '区域', 'ask_ai', '问 AI'],
    ]) {
      await panel.getByRole('radio', { name: modeLabel, exact: true }).click();
      await panel.getByRole('radio', { name: afterLabel, exact: true }).click();
      await panel.getByRole('button', { name: '开始截图' }).click();
      await expect.poll(() => calls.filter((c) => c.command === 'start_capture').at(-1)?.args).toEqual({ mode, afterCapture: after });
    }
    native.captureRunning = true;
    await panel.getByRole('button', { name: '开始截图' }).click();
    await expect.poll(() => panel.getByRole('alert').textContent()).toContain('截图已经在进行中');
    await page.close();
  });

});
