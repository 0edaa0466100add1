// The catalogue's controls on the tools page against a fake native side: the default sites at once, then
// refreshed; an entry edited and deleted (after the kit's confirmation); a new category; the market with
// its add buttons; the first filling and the cleanup notice; and how a change's failure is told.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const record = (id: string, name: string, url: string, cat: string) => ({ entry: { id, name, url, note: '', cat }, revision: 1 });
const page = (records: ReturnType<typeof record>[], categories: string[], over: Record<string, unknown> = {}) => ({
  records,
  categories,
  total: records.length,
  page: 1,
  pageSize: 100,
  revision: 3,
  initialized: true,
  cleanupNotice: false,
  source: 'local',
  ...over,
});
const snapshot = (over: Record<string, unknown> = {}) => ({
  namespace: 'guest',
  generation: 4,
  signedIn: false,
  userId: null,
  ...page([record('a', '我的写作', 'https://write.example.com', '写作')], ['写作']),
  ...over,
});

class FakeNative {
  snapshot: Record<string, unknown> = snapshot();
  refreshed = page([record('default:2', '新来的默认站', 'https://fresh.example.com', '最近使用')], ['最近使用'], { source: 'market' });
  answers: Record<string, FakeAnswer> = {};
  mergeStatus: Record<string, unknown> = { required: false };
  // The merge's answers in turn; a promise keeps its call open while the test sends progress.
  merges: (FakeAnswer | Promise<FakeAnswer>)[] = [];
  answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    if (this.answers[command]) return this.answers[command];
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'tools', revision: 1 });
      case 'get_navigation_snapshot':
        return ok(this.snapshot);
      case 'get_navigation_market':
        if (args.defaults !== true)
          return ok(
            page(
              [
                record('m1', '市场里的站', 'https://market.example.com', '市场'),
                record('m2', '已有的站', 'https://write.example.com/other', '市场'),
                record('m3', '同一个站', 'https://WWW.Write.Example.com/', '市场'),
              ],
              ['市场'],
            ),
          );
        if (args.cacheOnly === true) return ok(page([record('default:1', '豆包', 'https://www.doubao.com', '最近使用')], ['最近使用']));
        return ok(this.refreshed);
      case 'add_market_navigation':
        return ok(args.entryId === 'm2' ? { imported: 0, skipped: 1, reasons: [{ index: 0, code: 'navigation_own_duplicate', existingName: '我的写作' }], revision: 3 } : { imported: 1, skipped: 0, reasons: [], revision: 4 });
      case 'get_navigation_categories':
        return ok({ categories: ['写作', '服务的分类'] });
      case 'update_navigation_entry':
      case 'delete_navigation_entry':
        return ok({ imported: 0, skipped: 0, reasons: [], revision: 4 });
      case 'create_navigation_category':
        return ok({ categories: ['写作', String(args.name)], revision: 4 });
      case 'initialize_navigation':
        return ok({ imported: 20, skipped: 0, reasons: [], revision: 1 });
      case 'ack_navigation_cleanup':
        return ok(null);
      case 'check_navigation_urls':
        return ok({ duplicates: (args.urls as string[]).filter((u) => u.includes('market')).map((url) => ({ name: '市场里的站', url })) });
      case 'import_navigation_entries':
        if (!(args.entries as { url: string }[]).some((e) => e.url.includes('market'))) return ok({ imported: (args.entries as unknown[]).length, skipped: 0, reasons: [], revision: Number(args.expectedRevision) + 1 });
        if ((args.confirmedSystemUrls as string[]).length === 0)
          return refuse(JSON.stringify({ code: 'navigation_system_confirmation_required', details: { urls: ['https://market.example.com'] } }));
        return ok({ imported: 0, skipped: 1, reasons: [{ index: 0, code: 'navigation_own_duplicate', existingName: '我的写作' }], revision: 3 });
      case 'get_navigation_merge_status':
        return ok(this.mergeStatus);
      case 'merge_guest_navigation':
        return this.merges.shift() ?? ok({ imported: 0, skipped: 0, reasons: [], revision: 3 });
      case 'get_tool_icon':
        return ok(null);
      case 'get_voice_status':
        return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
      default:
        return refuse('not_in_this_test');
    }
  };
}

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

type Calls = { command: string; args: Record<string, unknown> }[];
const argsOf = (calls: Calls, command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
const mine = (page: Page) => page.getByRole('region', { name: 'AI 网站' });
const tools = (page: Page) => page.getByRole('region', { name: '管理网站' });

describe('the catalogue controls', () => {
  it('shows the default sites from the database at once, then the refreshed ones', async () => {
    const native = new FakeNative();
    const { page: view, calls } = await harness.open('launcher', native.answer);
    const defaults = view.getByRole('region', { name: '常用 AI 网站' });
    await defaults.getByText('新来的默认站').waitFor();
    const base = { query: '', cat: '最近使用', page: 1, pageSize: 100, generation: 4, defaults: true };
    expect(argsOf(calls, 'get_navigation_market')).toEqual([{ ...base, cacheOnly: true }, { ...base, refresh: true }]);
    await view.close();
  });

  it('edits and deletes an entry and creates a category, each with the snapshot it was made on', async () => {
    const native = new FakeNative();
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await mine(view).getByText('我的写作').waitFor();

    await mine(view).getByRole('button', { name: '编辑' }).click();
    const edit = view.getByRole('dialog', { name: '编辑网站' });
    await edit.getByRole('radio', { name: '服务的分类' }).waitFor();
    await edit.getByLabel('名称').fill('改过的写作');
    await edit.getByRole('radio', { name: '服务的分类' }).click();
    await edit.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => argsOf(calls, 'update_navigation_entry').length).toBe(1);
    const [update] = argsOf(calls, 'update_navigation_entry');
    expect(update).toMatchObject({ entryId: 'a', generation: 4, expectedRevision: 3, draft: { name: '改过的写作', url: 'https://write.example.com', note: '', cat: '服务的分类' } });
    expect(String(update.operationId)).toMatch(/^[0-9a-f-]{36}$/);
    expect(argsOf(calls, 'get_navigation_categories')).toEqual([{ generation: 4 }]);

    // Deleting asks first; "取消" sends nothing.
    await mine(view).getByRole('button', { name: '删除' }).click();
    await view.getByRole('dialog', { name: '删除“我的写作”？' }).getByRole('button', { name: '取消' }).click();
    await mine(view).getByRole('button', { name: '删除' }).click();
    await view.getByRole('dialog', { name: '删除“我的写作”？' }).getByRole('button', { name: '删除' }).click();
    await expect.poll(() => argsOf(calls, 'delete_navigation_entry').length).toBe(1);
    const [removal] = argsOf(calls, 'delete_navigation_entry');
    expect(removal).toMatchObject({ entryId: 'a', generation: 4, expectedRevision: 3 });
    expect(removal.operationId).not.toBe(update.operationId);

    await tools(view).getByRole('button', { name: '新建分类' }).click();
    const create = view.getByRole('dialog', { name: '新建分类' });
    await create.getByLabel('分类名称').fill('绘画');
    await create.getByRole('button', { name: '创建' }).click();
    await expect.poll(() => argsOf(calls, 'create_navigation_category')).toEqual([{ generation: 4, name: '绘画', expectedRevision: 3 }]);
    await view.close();
  });

  it('repeats a failed change under its id, reloads after a conflict and says a stored change is saved', async () => {
    const native = new FakeNative();
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await mine(view).getByText('我的写作').waitFor();
    const remove = async () => {
      await mine(view).getByRole('button', { name: '删除' }).click();
      await view.getByRole('dialog', { name: '删除“我的写作”？' }).getByRole('button', { name: '删除' }).click();
    };
    native.answers.delete_navigation_entry = refuse('{"code":"navigation_unavailable","details":{}}');
    await remove();
    await tools(view).getByRole('alert').waitFor();
    const reads = argsOf(calls, 'get_navigation_snapshot').length;
    native.answers.delete_navigation_entry = refuse('{"code":"navigation_revision_conflict","details":{"revision":5}}');
    await remove();
    await expect.poll(() => argsOf(calls, 'get_navigation_snapshot').length).toBeGreaterThan(reads);
    native.answers.delete_navigation_entry = refuse('navigation_cloud_saved_sync_failed');
    await remove();
    await tools(view).getByText('已保存').waitFor();
    const ids = argsOf(calls, 'delete_navigation_entry').map((a) => a.operationId);
    expect(ids.length).toBe(3);
    expect(new Set(ids).size).toBe(1);
    await view.close();
  });

  it('adds market entries and tells an entry already among the sites', async () => {
    const native = new FakeNative();
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await tools(view).getByRole('button', { name: '网站市场' }).click();
    const market = view.getByRole('region', { name: '网站市场' });
    await market.getByText('市场里的站').waitFor();
    // The user's own site under another spelling of its address shows as added before any click.
    await market.locator('li', { hasText: '同一个站' }).getByText('已在我的网站中').waitFor();
    expect(await market.locator('li', { hasText: '同一个站' }).getByRole('button', { name: '添加' }).count()).toBe(0);
    expect(argsOf(calls, 'get_navigation_market').filter((a) => a.complete === true)).toEqual([{ query: '', cat: '', page: 1, pageSize: 100, generation: 4, complete: true }]);
    await market.locator('li', { hasText: '市场里的站' }).getByRole('button', { name: '添加' }).click();
    await market.getByText('已添加').waitFor();
    await market.locator('li', { hasText: '已有的站' }).getByRole('button', { name: '添加' }).click();
    await market.locator('li', { hasText: '已有的站' }).getByText('已在我的网站中').waitFor();
    expect(argsOf(calls, 'add_market_navigation').map((a) => [a.entryId, a.expectedRevision, a.generation])).toEqual([
      ['m1', 3, 4],
      ['m2', 3, 4],
    ]);
    await view.close();
  });

  it('fills an empty catalogue on request and acknowledges the cleanup notice', async () => {
    const native = new FakeNative();
    native.snapshot = snapshot({ records: [], total: 0, categories: [], initialized: false, cleanupNotice: true });
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await tools(view).getByRole('button', { name: '建立网站目录' }).click();
    await expect.poll(() => argsOf(calls, 'initialize_navigation').length).toBe(1);
    expect(argsOf(calls, 'initialize_navigation')[0]).toMatchObject({ generation: 4 });
    await tools(view).getByRole('button', { name: '知道了' }).click();
    await expect.poll(() => argsOf(calls, 'ack_navigation_cleanup')).toEqual([{ generation: 4 }]);
    await view.close();
  });

  it('adds one site, marking a market address and asking about it before sending it again', async () => {
    const native = new FakeNative();
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await tools(view).getByRole('button', { name: '添加网站' }).click();
    const add = view.getByRole('dialog', { name: '添加网站' });
    await add.getByLabel('名称').fill('市场的站');
    await add.getByLabel('网址').fill('https://market.example.com');
    await add.getByText('https://market.example.com 已在网站市场中').waitFor();
    await add.getByRole('button', { name: '添加' }).click();
    // The question stands over the form (the kit's dialogs share one title id, so it is found by its button).
    await view.getByText('仍要把 https://market.example.com 加到我的网站吗？').waitFor();
    await view.getByRole('button', { name: '仍要添加' }).click();
    await tools(view).getByText('已在我的网站中：我的写作').waitFor();
    const imports = argsOf(calls, 'import_navigation_entries');
    expect(imports.map((a) => a.confirmedSystemUrls)).toEqual([[], ['https://market.example.com']]);
    expect(imports[0]).toMatchObject({ generation: 4, expectedRevision: 3, entries: [{ name: '市场的站', url: 'https://market.example.com', note: '', cat: '写作' }] });
    expect(imports[1].operationId).not.toBe(imports[0].operationId);
    expect(argsOf(calls, 'check_navigation_urls').at(-1)).toEqual({ generation: 4, urls: ['https://market.example.com'] });
    await view.close();
  });

  it('adds a pasted list in parts of 500, each part on the revision the one before it left', async () => {
    const native = new FakeNative();
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await tools(view).getByRole('button', { name: '添加网站' }).click();
    const add = view.getByRole('dialog', { name: '添加网站' });
    await add.getByRole('radio', { name: '粘贴多个' }).click();
    const lines = Array.from({ length: 501 }, (_, i) => (i === 7 ? `site-${i}.example.com` : `站${i} https://site-${i}.example.com`));
    await add.getByLabel('网站列表').fill([...lines, '没有网址的一行'].join('\n'));
    await add.getByText('这些行里没有网址：没有网址的一行').waitFor();
    expect(await add.getByRole('button', { name: /^添加 / }).isDisabled()).toBe(true);
    await add.getByLabel('网站列表').fill(lines.join('\n'));
    await add.getByRole('button', { name: '添加 501 个' }).click();
    await expect.poll(() => argsOf(calls, 'import_navigation_entries').length).toBe(2);
    const [first, second] = argsOf(calls, 'import_navigation_entries');
    expect((first.entries as unknown[]).length).toBe(500);
    expect((second.entries as unknown[]).length).toBe(1);
    expect((first.entries as unknown[])[7]).toEqual({ name: 'site-7.example.com', url: 'https://site-7.example.com', note: '', cat: '写作' });
    expect([first.expectedRevision, second.expectedRevision]).toEqual([3, 4]);
    expect(second.operationId).not.toBe(first.operationId);
    // The check of market addresses takes the list's addresses, at most one part of them.
    expect((argsOf(calls, 'check_navigation_urls').at(-1)?.urls as string[]).length).toBe(500);
    await view.getByRole('dialog', { name: '添加网站' }).waitFor({ state: 'detached' });
    await view.close();
  });

  it('pastes two sites, one of them in the market, and asks about it before sending them again', async () => {
    const native = new FakeNative();
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await tools(view).getByRole('button', { name: '添加网站' }).click();
    const add = view.getByRole('dialog', { name: '添加网站' });
    await add.getByRole('radio', { name: '粘贴多个' }).click();
    await add.getByLabel('网站列表').fill('市场的站 https://market.example.com\nhttps://mine.example.com 我的站');
    await add.getByText('https://market.example.com 已在网站市场中').waitFor();
    await add.getByRole('button', { name: '添加 2 个' }).click();
    await view.getByRole('button', { name: '仍要添加' }).click();
    await tools(view).getByText('已在我的网站中：我的写作').waitFor();
    const imports = argsOf(calls, 'import_navigation_entries');
    expect(imports.map((a) => a.confirmedSystemUrls)).toEqual([[], ['https://market.example.com']]);
    expect(imports[1].entries).toEqual([
      { name: '市场的站', url: 'https://market.example.com', note: '', cat: '写作' },
      { name: '我的站', url: 'https://mine.example.com', note: '', cat: '写作' },
    ]);
    await view.close();
  });
});

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);
const signedIn = () => snapshot({ namespace: 'user:9', signedIn: true, userId: 9 });
const merging = (page: Page) => page.getByRole('region', { name: '合并本机网站' });

describe('the guest merge after signing in', () => {
  it('asks once, merges with a bar of the blocks and continues a broken merge under the same id', async () => {
    const native = new FakeNative();
    native.snapshot = signedIn();
    native.mergeStatus = { required: true, guestCount: 1200, guestInitialized: true, guestRevision: 5, targetInitialized: false, operationId: null, decision: null };
    let finish: (answer: FakeAnswer) => void = () => {};
    native.merges = [
      refuse(JSON.stringify({ code: 'navigation_merge_partial', details: { completedBlocks: 1, imported: 500, skipped: 0 } })),
      new Promise<FakeAnswer>((resolve) => (finish = resolve)),
    ];
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await merging(view).getByText('这台电脑上有未登录时添加的 1200 个网站，要把它们合并到账号里吗？').waitFor();
    expect(argsOf(calls, 'get_navigation_merge_status')).toEqual([{ generation: 4 }]);
    await merging(view).getByRole('button', { name: '合并', exact: true }).click();
    await merging(view).getByRole('button', { name: '继续' }).click();
    const bar = merging(view).getByRole('progressbar', { name: '合并进度' });
    await bar.waitFor();
    expect(await bar.getAttribute('aria-valuemax')).toBe('3');
    await emit(view, 'navigation://merge-progress', { namespace: 'user:9', generation: 4, imported: 1000, skipped: 0, completedBlocks: 2 });
    // Another user's progress moves nothing.
    await emit(view, 'navigation://merge-progress', { namespace: 'user:8', generation: 4, imported: 0, skipped: 0, completedBlocks: 3 });
    await expect.poll(() => bar.getAttribute('aria-valuenow')).toBe('2');
    finish(ok({ imported: 1200, skipped: 0, reasons: [], revision: 4 }));
    await merging(view).getByText('已把 1200 个网站合并到账号。').waitFor();
    const merges = argsOf(calls, 'merge_guest_navigation');
    expect(merges.map((a) => [a.decision, a.guestRevision, a.generation])).toEqual([
      ['merge', 5, 4],
      ['merge', 5, 4],
    ]);
    expect(String(merges[0].operationId)).toMatch(/^[0-9a-f-]{36}$/);
    expect(merges[1].operationId).toBe(merges[0].operationId);
    await view.close();
  });

  it('offers to continue a merge the status still holds, and skipping sends the skip', async () => {
    const native = new FakeNative();
    native.snapshot = signedIn();
    const id = '16fd2706-8baf-433b-82eb-8c7fada847da';
    native.mergeStatus = { required: true, guestCount: 3, guestInitialized: true, guestRevision: 2, targetInitialized: true, operationId: id, decision: 'merge' };
    const { page: view, calls } = await harness.open('launcher', native.answer);
    await merging(view).getByText('上次把本机网站合并到账号时没有完成。').waitFor();
    await merging(view).getByRole('button', { name: '继续' }).click();
    await expect.poll(() => argsOf(calls, 'merge_guest_navigation')).toEqual([{ generation: 4, operationId: id, guestRevision: 2, decision: 'merge' }]);
    await view.close();

    native.mergeStatus = { required: true, guestCount: 3, guestInitialized: true, guestRevision: 2, targetInitialized: true, operationId: null, decision: null };
    const second = await harness.open('launcher', native.answer);
    await merging(second.page).getByRole('button', { name: '不合并' }).click();
    await merging(second.page).getByText('未登录时添加的网站没有合并到账号，它们仍保留在这台电脑上，退出登录后就能看到。').waitFor();
    expect(argsOf(second.calls, 'merge_guest_navigation').map((a) => a.decision)).toEqual(['skip']);
    await second.page.close();
  });

  it('offers a guest with programs and tools but no sites the merge, saying what it brings', async () => {
    const native = new FakeNative();
    native.snapshot = signedIn();
    const tools = { required: true, guestCount: 0, guestPrograms: 1, guestTools: 3, guestInitialized: false, guestRevision: 0, targetInitialized: true, operationId: null, decision: null };
    native.mergeStatus = tools;
    native.merges = [ok({ imported: 0, skipped: 0, reasons: [], revision: 4 })];
    const { page: view } = await harness.open('launcher', native.answer);
    await merging(view).getByText('这台电脑上有未登录时添加的 1 个本机程序和 3 个常用工具，要把它们合并到账号里吗？').waitFor();
    await merging(view).getByRole('button', { name: '合并', exact: true }).click();
    await merging(view).getByText('已把 1 个本机程序和 3 个常用工具合并到账号。').waitFor();
    await view.close();

    native.mergeStatus = { ...tools, guestCount: 4 };
    const second = await harness.open('launcher', native.answer);
    await merging(second.page).getByText('这台电脑上有未登录时添加的 4 个网站、1 个本机程序和 3 个常用工具，要把它们合并到账号里吗？').waitFor();
    await merging(second.page).getByRole('button', { name: '不合并' }).click();
    await merging(second.page).getByText('未登录时添加的网站、本机程序和常用工具没有合并到账号，它们仍保留在这台电脑上，退出登录后就能看到。').waitFor();
    await second.page.close();
  });

  it('points to the sites to mend when the merge finds an invalid address', async () => {
    const native = new FakeNative();
    native.snapshot = signedIn();
    native.mergeStatus = { required: true, guestCount: 3, guestInitialized: true, guestRevision: 2, targetInitialized: true, operationId: null, decision: null };
    native.merges = [refuse('navigation_invalid_url')];
    const { page: view } = await harness.open('launcher', native.answer);
    await merging(view).getByRole('button', { name: '合并', exact: true }).click();
    await merging(view).getByText(/在“AI 网站”里改正这些网站/).waitFor();
    await view.close();
  });
});
