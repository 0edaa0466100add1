// The catalogue on the tools page against a fake native side: the local read and then the full one on each
// show and refresh event, entries under their categories, the empty and loading states, a refusal in words,
// an identity change, and an answer the page cannot read.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { readSnapshot } from '../src/navigation/api';
import { FIRST_FILL_RETRY_MAX_MS, FIRST_FILL_RETRY_MS } from '../src/navigation/useNavigationSnapshot';
import { NAVIGATION_CODES, navigationProblem } from '../src/navigation/messages';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { encodePng } from './png';

// The fitted icon the native side answers for one site, as a data URL.
const ICON = 'data:image/png;base64,' + Buffer.from(encodePng(48, 48, () => [40, 120, 200])).toString('base64');

const record = (id: string, name: string, url: string, note: string, cat: string) => ({ entry: { id, name, url, note, cat }, revision: 1 });

function snapshot(records: ReturnType<typeof record>[], over: Record<string, unknown> = {}) {
  return {
    namespace: 'guest',
    generation: 0,
    signedIn: false,
    userId: null,
    records,
    categories: ['写作', '编程'],
    total: records.length,
    page: 1,
    pageSize: 100,
    revision: 1,
    initialized: true,
    cleanupNotice: false,
    source: 'local',
    ...over,
  };
}

const LOCAL = snapshot([record('a', '本地写作', 'https://write.example.com/x', '写东西', '写作')]);
const FULL = snapshot([
  record('b', '代码助手', 'https://code.example.com', '写代码用的', '编程'),
  record('a', '本地写作', 'https://write.example.com/x', '写东西', '写作'),
  record('c', '其他站', 'https://other.example.com', '', '别的'),
]);

class FakeCatalogue {
  local: FakeAnswer = ok(LOCAL);
  full: FakeAnswer = ok(FULL);
  // While set, full reads wait for it, and then give the answer that stood when they were asked.
  gate: Promise<void> | null = null;
  answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'tools', revision: 1 });
      case 'get_navigation_snapshot':
        if (args.cacheOnly === true) return this.local;
        if (this.gate) {
          const answer = this.full;
          await this.gate;
          return answer;
        }
        return this.full;
      case 'get_navigation_orders':
        return ok([]);
      case 'get_tool_icon':
        // One site has an icon, the others none.
        return ok(args.toolId === 'b' ? ICON : null);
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

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => window.__TAVOLET_IPC__!.event(name as string, value), [event, payload] as const);
const catalogue = (page: Page) => page.getByRole('region', { name: 'AI 网站' });
const snapshotCalls = (calls: { command: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.command === 'get_navigation_snapshot').map((c) => c.args);

describe('reading snapshots', () => {
  it('refuses an answer without the promised shape', () => {
    expect(readSnapshot(FULL).entries.map((e) => e.name)).toEqual(['代码助手', '本地写作', '其他站']);
    for (const broken of [null, { ...FULL, records: 'x' }, { ...FULL, total: 2 }, { ...FULL, userId: '1' }, { ...FULL, records: [{ entry: { id: 'a' }, revision: 1 }] }])
      expect(() => readSnapshot(broken)).toThrow('navigation_snapshot_unreadable');
  });

  it('says every code in words, a service error text by its code', () => {
    for (const code of NAVIGATION_CODES) expect(navigationProblem(code).code).toBeUndefined();
    expect(navigationProblem('{"code":"navigation_rate_limited","details":{}}').text).toContain('太频繁');
    expect(navigationProblem('something_else')).toEqual({ text: '网站目录没有读取成功，请稍后再试。', code: 'something_else' });
  });
});

describe('the catalogue on the tools page', () => {
  it('shows the local copy, then the full read, grouped under categories', async () => {
    const native = new FakeCatalogue();
    let release: () => void = () => undefined;
    native.gate = new Promise<void>((done) => (release = done));
    const { page, calls } = await harness.open('launcher', native.answer);
    // The capture panel keeps its place above the catalogue.
    await page.getByRole('button', { name: '开始截图' }).waitFor();
    const view = catalogue(page);
    await view.getByText('本地写作').waitFor();
    expect(await view.getAttribute('aria-busy')).toBe('true');
    release();
    await view.getByText('代码助手').waitFor();
    expect(await view.getAttribute('aria-busy')).toBe('false');
    expect(await view.getByRole('heading', { level: 3 }).allTextContents()).toEqual(['写作', '编程', '别的']);
    const coding = view.getByRole('region', { name: '编程' });
    expect(await coding.textContent()).toContain('code.example.com');
    expect(await coding.textContent()).toContain('写代码用的');
    // The catalogue sits below the tool list: its last row is scrolled to, as a user would.
    await view.locator('.nav-entry').last().scrollIntoViewIfNeeded();
    // Each row asks for its site's icon: the one that has one shows it, the others keep the default glyph;
    // a row's only buttons are its edit and delete.
    await expect.poll(() => coding.locator('.nav-entry-icon img').getAttribute('src')).toBe(ICON);
    await expect.poll(() => view.locator('.nav-entry .nav-entry-icon svg').count()).toBe(2);
    const asked = () => calls.filter((c) => c.command === 'get_tool_icon').map((c) => c.args.toolId);
    await expect.poll(() => [...asked()].sort()).toEqual(['a', 'b', 'c']);
    expect(await view.getByRole('button').allTextContents()).toEqual(['编辑', '删除', '编辑', '删除', '编辑', '删除']);
    expect(snapshotCalls(calls)).toEqual([{ cacheOnly: true }, {}]);
    await page.close();
  });

  it('reads again on each refresh event and after an identity change', async () => {
    const native = new FakeCatalogue();
    const { page, calls } = await harness.open('launcher', native.answer);
    const view = catalogue(page);
    await view.getByText('代码助手').waitFor();
    native.full = ok(snapshot([record('d', '账号里的站', 'https://mine.example.com', '', '写作')], { namespace: 'account:o:7', signedIn: true, userId: 7, source: 'cloud' }));
    // While the new user's copy is being read, the old user's sites are gone.
    let release: () => void = () => undefined;
    native.gate = new Promise<void>((done) => (release = done));
    native.local = refuse('navigation_account_unverified');
    await emit(page, 'navigation://identity-changed', { namespace: 'account:o:7', generation: 1, signedIn: true, userId: 7 });
    await expect.poll(() => view.getByText('代码助手').count()).toBe(0);
    release();
    native.gate = null;
    await view.getByText('账号里的站').waitFor();
    expect(await view.getByText('代码助手').count()).toBe(0);
    for (const event of ['launcher-tools-refresh-requested', 'navigation://library-changed']) {
      const before = snapshotCalls(calls).length;
      await emit(page, event, null);
      await expect.poll(() => snapshotCalls(calls).length).toBe(before + 2);
    }
    await page.close();
  });

  it('says a refusal in words and keeps the local copy; an empty catalogue says so', async () => {
    const native = new FakeCatalogue();
    native.full = refuse('navigation_response_invalid');
    const { page } = await harness.open('launcher', native.answer);
    const view = catalogue(page);
    await expect.poll(() => view.getByRole('alert').textContent()).toContain('服务返回的网站目录有误');
    expect(await view.getByText('本地写作').count()).toBe(1);
    // A refusal over an empty catalogue says only the refusal, not that the network is missing.
    native.local = ok(snapshot([], { initialized: false }));
    await emit(page, 'launcher-tools-refresh-requested', null);
    await expect.poll(() => view.getByText('本地写作').count()).toBe(0);
    expect(await view.getByRole('alert').textContent()).toContain('服务返回的网站目录有误');
    expect(await view.getByText('网站目录还没有准备好').count()).toBe(0);
    // An account not set up yet waits for the user's 建立网站目录.
    native.local = ok(snapshot([], { initialized: false, namespace: 'account:o:7', signedIn: true, userId: 7 }));
    native.full = ok(snapshot([], { initialized: false, namespace: 'account:o:7', signedIn: true, userId: 7 }));
    await emit(page, 'launcher-tools-refresh-requested', null);
    await view.getByText('网站目录还没有建立').waitFor();
    expect(await view.getByText('网站目录还没有准备好').count()).toBe(0);

    native.local = ok(snapshot([], { initialized: false }));
    native.full = ok(snapshot([], { initialized: false }));
    await emit(page, 'launcher-tools-refresh-requested', null);
    await view.getByText('网站目录还没有准备好').waitFor();
    expect(await view.getByRole('alert').count()).toBe(0);
    native.full = ok(snapshot([]));
    await emit(page, 'launcher-tools-refresh-requested', null);
    await view.getByText('还没有网站').waitFor();
    // An answer the page cannot read is a refusal too, never an empty list.
    native.local = refuse('navigation_storage_failed');
    native.full = ok({ records: [] });
    await emit(page, 'launcher-tools-refresh-requested', null);
    await expect.poll(() => view.getByRole('alert').textContent()).toContain('格式不对');
    await page.close();
  });
});

// A guest's first fill that could not reach the service leaves the catalogue not set up; the page, which says
// the sites come once the network is back, reads again by itself, less often each time, and stops once the
// catalogue is set up. Nothing else reads again by itself.
describe('a catalogue that is not set up yet', () => {
  const NOT_SET_UP = snapshot([], { initialized: false, revision: 0, categories: [] });
  const ACCOUNT = { namespace: 'account:o:7', signedIn: true, userId: 7, source: 'cloud' };
  // The fake clock belongs to the browser context: a case before may have left it paused.
  const openWithClock = async (native: FakeCatalogue) => {
    const opened = await harness.open('launcher', native.answer, 'index.html', undefined, (page) => page.clock.install());
    await opened.page.clock.resume();
    return opened;
  };
  const fullReads = (calls: { command: string; args: Record<string, unknown> }[]) =>
    snapshotCalls(calls).filter((args) => args.cacheOnly !== true).length;

  it.each([
    { case: 'a guest whose first fill failed', full: NOT_SET_UP, again: true },
    { case: 'a guest whose catalogue is set up', full: FULL, again: false },
    { case: 'an account not set up yet, whose merge question stands', full: { ...NOT_SET_UP, ...ACCOUNT }, again: false },
    { case: 'an account set up', full: { ...FULL, ...ACCOUNT }, again: false },
  ])('$case: reads again by itself only while a guest is not set up', async ({ full, again }) => {
    const native = new FakeCatalogue();
    native.local = ok(NOT_SET_UP);
    native.full = ok(full);
    let release = () => {};
    if (again) native.gate = new Promise<void>((done) => (release = done));
    const { page, calls } = await openWithClock(native);
    await expect.poll(() => fullReads(calls)).toBe(1);
    if (!again) {
      await page.clock.runFor(10 * FIRST_FILL_RETRY_MAX_MS);
      await answersRead(page);
      expect(fullReads(calls)).toBe(1);
      await page.close();
      return;
    }
    // The first full read answers once the clock stands still: the page's waits then count from a fake
    // time the test steps alone. A running fake clock also moves with the real one, and on a busy machine
    // the time the test took between its steps brought a read before its turn.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    native.gate = null;
    release();
    const view = catalogue(page);
    await view.getByText('网站目录还没有准备好').waitFor();
    await page.clock.runFor(FIRST_FILL_RETRY_MS - 100);
    await answersRead(page);
    expect(fullReads(calls)).toBe(1);
    await page.clock.runFor(100);
    await expect.poll(() => fullReads(calls)).toBe(2);
    // Twice as long before the next, and never longer than the longest wait.
    await page.clock.runFor(2 * FIRST_FILL_RETRY_MS - 100);
    await answersRead(page);
    expect(fullReads(calls)).toBe(2);
    await page.clock.runFor(100);
    await expect.poll(() => fullReads(calls)).toBe(3);
    for (let reads = 4; reads <= 6; ++reads) {
      await page.clock.runFor(FIRST_FILL_RETRY_MAX_MS);
      await expect.poll(() => fullReads(calls)).toBe(reads);
    }
    // The reads again are quiet: the page keeps saying the catalogue is not ready, never that it is loading.
    expect(await view.getByText('正在读取网站目录…').count()).toBe(0);
    // The service is back: the next read fills the catalogue, and then no read follows by itself.
    native.full = ok(FULL);
    await page.clock.runFor(FIRST_FILL_RETRY_MAX_MS);
    await view.getByText('代码助手').waitFor();
    await page.clock.runFor(10 * FIRST_FILL_RETRY_MAX_MS);
    await answersRead(page);
    expect(fullReads(calls)).toBe(7);
    expect(snapshotCalls(calls).filter((args) => args.cacheOnly === true)).toHaveLength(1);
    await page.close();
  });

  it('starts its waits over in a newer round, whose reads alone count', async () => {
    const native = new FakeCatalogue();
    native.local = ok(NOT_SET_UP);
    native.full = ok(NOT_SET_UP);
    const { page, calls } = await openWithClock(native);
    await expect.poll(() => fullReads(calls)).toBe(1);
    // The guest's own add lands before the first wait is over: its event starts a round that finds the
    // catalogue set up, and the earlier round's wait ends with it.
    await page.clock.runFor(FIRST_FILL_RETRY_MS / 2);
    native.full = ok(FULL);
    await emit(page, 'navigation://library-changed', null);
    await catalogue(page).getByText('代码助手').waitFor();
    expect(fullReads(calls)).toBe(2);
    await page.clock.runFor(10 * FIRST_FILL_RETRY_MAX_MS);
    await answersRead(page);
    expect(fullReads(calls)).toBe(2);
    // A read again that comes back after a newer round has begun is not shown.
    native.full = ok(NOT_SET_UP);
    await emit(page, 'navigation://library-changed', null);
    await expect.poll(() => fullReads(calls)).toBe(3);
    let release: () => void = () => undefined;
    native.gate = new Promise<void>((done) => (release = done));
    native.full = ok(snapshot([record('x', '旧一轮的站', 'https://old.example.com', '', '写作')], { initialized: false }));
    await page.clock.runFor(FIRST_FILL_RETRY_MS);
    await expect.poll(() => fullReads(calls)).toBe(4);
    native.gate = null;
    native.full = ok(FULL);
    await emit(page, 'navigation://library-changed', null);
    await expect.poll(() => fullReads(calls)).toBe(5);
    await catalogue(page).getByText('代码助手').waitFor();
    release();
    await answersRead(page);
    await page.clock.runFor(10 * FIRST_FILL_RETRY_MAX_MS);
    await answersRead(page);
    expect(await catalogue(page).getByText('旧一轮的站').count()).toBe(0);
    expect(fullReads(calls)).toBe(5);
    await page.close();
  });
});
