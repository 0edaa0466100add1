// The catalogue's desktop programs and manual orders on the tools page against a fake native side: the
// "添加本机程序" dialog (candidates, "已添加", the busy state, a typed path, "浏览…" sending neither, a refusal
// in words), the actions of an "app:" row, and the drag order of a category with its reload on a conflict.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DESKTOP_CODES, desktopProblem } from '../src/desktop-programs/messages';
import { arrangeIds, moveId } from '../src/desktop-programs/useManualOrder';
import { ok, PageHarness, recordDrops, refuse, type FakeAnswer } from './page-harness';

const FIXTURE = 'tests/fixtures/desktop-apps.html';
const harness = new PageHarness();
beforeAll(() => harness.start([FIXTURE]), 120_000);
afterAll(() => harness.stop());

const record = (id: string, name: string, cat: string) => ({ entry: { id, name, url: `https://${id}.example.com`, note: '', cat }, revision: 1 });
const SNAPSHOT = {
  namespace: 'guest',
  generation: 7,
  signedIn: false,
  userId: null,
  records: [record('a', '甲站', '写作'), record('b', '乙站', '写作'), record('c', '丙站', '写作')],
  categories: ['写作'],
  total: 3,
  page: 1,
  pageSize: 100,
  revision: 1,
  initialized: true,
  cleanupNotice: false,
  source: 'local',
};
// The answers the native tests pin (tests/navigation/answers), so that a key renamed on either side fails.
const ANSWERS = resolve(import.meta.dirname, '../../tests/navigation/answers');
const pinned = (name: string): unknown => JSON.parse(readFileSync(resolve(ANSWERS, name), 'utf8'));
const CANDIDATES = pinned('list_desktop_app_candidates.json') as { id: string; name: string; added: boolean }[];
const STORED_ORDER = pinned('save_navigation_order.json');

class FakeNative {
  orders: unknown[] = [];
  save: FakeAnswer | null = null;
  manage: FakeAnswer[] = [];
  gate: Promise<void> | null = null;
  answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page: 'tools', revision: 1 });
      case 'get_navigation_snapshot':
        return ok(SNAPSHOT);
      case 'get_navigation_orders':
        return ok(this.orders);
      case 'save_navigation_order':
        return this.save ?? ok({ ...(args.order as object), revision: (args.order as { revision: number }).revision + 1 });
      case 'list_desktop_app_candidates':
        if (this.gate) await this.gate;
        return ok(CANDIDATES);
      case 'manage_desktop_navigation':
        return this.manage.shift() ?? ok('app:0f8fad5b-d9cb-469f-a165-70867728950e');
      case 'get_tool_icon':
        return ok(null);
      case 'get_voice_status':
        return ok({ sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null });
      default:
        return refuse('not_in_this_test');
    }
  };
}

const argsOf = (calls: { command: string; args: Record<string, unknown> }[], command: string) => calls.filter((c) => c.command === command).map((c) => c.args);
const dialog = (page: Page) => page.getByRole('dialog', { name: '添加本机程序' });
const rowNames = (page: Page) => page.getByRole('region', { name: '写作' }).locator('.nav-entry-name').allTextContents();

describe('ordering and words', () => {
  it('arranges the stored order first and keeps what no order holds after it', () => {
    expect(arrangeIds('web', ['a', 'chatgpt', 'b', 'c'], ['c', 'gone', 'a'])).toEqual(['c', 'a', 'b', 'chatgpt']);
    expect(arrangeIds('app', ['browser:1', 'app:1', 'cursor'], ['cursor'])).toEqual(['cursor', 'app:1', 'browser:1']);
    expect(moveId(['a', 'b', 'c'], 'a', 'c')).toEqual(['b', 'c', 'a']);
    expect(moveId(['a', 'b', 'c'], 'c', 'a')).toEqual(['c', 'a', 'b']);
    for (const code of DESKTOP_CODES) expect(desktopProblem(code).code).toBeUndefined();
    expect(desktopProblem('other_code')).toEqual({ text: '操作没有成功，请稍后再试。', code: 'other_code' });
  });
});

describe('the desktop programs on the tools page', () => {
  it('adds a candidate, a typed path or a file the system dialog picks', async () => {
    const native = new FakeNative();
    let release: () => void = () => undefined;
    native.gate = new Promise<void>((done) => (release = done));
    const { page, calls } = await harness.open('launcher', native.answer);
    await page.getByRole('button', { name: '添加本机程序' }).click();
    const view = dialog(page);
    await view.getByText('正在查找本机程序…').waitFor();
    expect(await view.getByRole('region', { name: '本机程序' }).getAttribute('aria-busy')).toBe('true');
    release();
    await view.getByRole('button', { name: 'Mousepad' }).waitFor();
    expect(await view.getByRole('button', { name: /XTerm/ }).isDisabled()).toBe(true);
    expect(await view.getByRole('button', { name: /XTerm/ }).textContent()).toContain('已添加');
    expect(argsOf(calls, 'list_desktop_app_candidates')).toEqual([{ generation: 7 }]);

    // A candidate: its name is proposed, the command gets its id and no path.
    await view.getByRole('button', { name: 'Mousepad' }).click();
    expect(await view.getByLabel('名称').inputValue()).toBe('Mousepad');
    await view.getByRole('button', { name: '添加', exact: true }).click();
    await view.waitFor({ state: 'detached' });
    expect(argsOf(calls, 'manage_desktop_navigation')).toEqual([
      { action: 'add', generation: 7, name: 'Mousepad', category: '本机程序', candidateId: CANDIDATES[0].id },
    ]);
    await page.getByText('已添加本机程序').waitFor();

    // A typed path, refused in words first, then taken.
    native.manage = [refuse('desktop_missing_executable')];
    await page.getByRole('button', { name: '添加本机程序' }).click();
    await view.getByRole('button', { name: 'Mousepad' }).waitFor();
    await view.getByLabel('程序路径').fill('/usr/bin/mousepad');
    await view.getByLabel('名称').fill('编辑器');
    await view.getByRole('button', { name: '添加', exact: true }).click();
    await view.getByRole('alert').getByText('找不到这个程序文件，请确认它还在。').waitFor();
    await view.getByRole('button', { name: '添加', exact: true }).click();
    await view.waitFor({ state: 'detached' });
    expect(argsOf(calls, 'manage_desktop_navigation').slice(1)).toEqual([
      { action: 'add', generation: 7, name: '编辑器', category: '本机程序', path: '/usr/bin/mousepad' },
      { action: 'add', generation: 7, name: '编辑器', category: '本机程序', path: '/usr/bin/mousepad' },
    ]);

    // "浏览…" sends neither: the native side asks with its file dialog; closed without a file, nothing changes.
    native.manage = [ok(null)];
    await page.getByRole('button', { name: '添加本机程序' }).click();
    await view.getByRole('button', { name: 'Mousepad' }).waitFor();
    await view.getByLabel('名称').fill('看图');
    await view.getByLabel('分类').fill('图片');
    await view.getByRole('button', { name: '浏览…' }).click();
    await expect.poll(() => argsOf(calls, 'manage_desktop_navigation').length).toBe(4);
    expect(argsOf(calls, 'manage_desktop_navigation')[3]).toEqual({ action: 'add', generation: 7, name: '看图', category: '图片' });
    expect(await view.isVisible()).toBe(true);
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'detached' });
    await page.close();
  });

  it("acts on an app row: edit, relink through the system dialog, delete after asking", async () => {
    const native = new FakeNative();
    const { page, calls } = await harness.open('launcher', native.answer, FIXTURE);
    const row = page.locator('.row');
    await row.getByRole('button', { name: '编辑' }).click();
    const edit = page.getByRole('dialog', { name: '编辑本机程序' });
    await edit.getByLabel('名称').fill('新编辑器');
    await edit.getByRole('button', { name: '保存' }).click();
    await edit.waitFor({ state: 'detached' });
    await row.getByRole('button', { name: '重新选择' }).click();
    await expect.poll(() => row.getAttribute('data-changes')).toBe('2');
    await row.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog', { name: '删除“编辑器”？' }).getByRole('button', { name: '取消' }).click();
    native.manage = [refuse('tool_not_found')];
    await row.getByRole('button', { name: '删除' }).click();
    await page.getByRole('dialog', { name: '删除“编辑器”？' }).getByRole('button', { name: '删除' }).click();
    await row.getByText('没有找到这个程序，可能已被删除。').waitFor();
    const id = 'app:0f8fad5b-d9cb-469f-a165-70867728950e';
    expect(argsOf(calls, 'manage_desktop_navigation')).toEqual([
      { action: 'edit', generation: 3, toolId: id, name: '新编辑器', category: '工具' },
      { action: 'relink', generation: 3, toolId: id },
      { action: 'delete', generation: 3, toolId: id },
    ]);
    await page.close();
  });

  it('keeps a category in the dragged order and reloads it on a conflict', async () => {
    const native = new FakeNative();
    native.orders = [STORED_ORDER, { kind: 'app', category: '写作', ids: ['b'], revision: 1 }];
    const { page, calls } = await harness.open('launcher', native.answer);
    await expect.poll(() => rowNames(page)).toEqual(['丙站', '甲站', '乙站']);
    const row = (name: string) => page.getByRole('region', { name: '写作' }).locator('.nav-entry', { hasText: name });
    const drops = await recordDrops(page);
    // Carried, the row is marked grabbed and the row under it as where it lands, for the eye and for a
    // screen reader (a desktop test waits for that mark before it lets go); the drop takes both marks away.
    const marks = () =>
      page.locator('.nav-entry').evaluateAll((rows) => rows.map((r) => `${r.textContent?.slice(0, 2)} ${r.getAttribute('aria-grabbed')} ${r.getAttribute('aria-dropeffect')}`));
    await row('乙站').hover();
    await page.mouse.down();
    const onto = (await row('丙站').boundingBox())!;
    await page.mouse.move(onto.x + onto.width / 2, onto.y + onto.height / 2, { steps: 5 });
    await expect.poll(marks).toEqual(['丙站 false move', '甲站 false null', '乙站 true null']);
    await page.mouse.up();
    await expect.poll(() => rowNames(page)).toEqual(['乙站', '丙站', '甲站']);
    expect(await marks()).toEqual(['乙站 false null', '丙站 false null', '甲站 false null']);
    expect(await drops()).toEqual(['b']);
    expect(argsOf(calls, 'save_navigation_order')).toEqual([{ generation: 7, order: { kind: 'web', category: '写作', ids: ['b', 'c', 'a'], revision: 4 } }]);

    // Changed elsewhere: the stored orders come back and apply, and the page says so.
    native.save = refuse('navigation_order_conflict');
    native.orders = [{ kind: 'web', category: '写作', ids: ['c', 'b', 'a'], revision: 9 }];
    await row('甲站').dragTo(row('乙站'));
    await page.getByText('顺序在别处被改过，已按最新顺序重新排列。').waitFor();
    await expect.poll(() => rowNames(page)).toEqual(['丙站', '乙站', '甲站']);
    expect(argsOf(calls, 'get_navigation_orders')).toEqual([{ generation: 7 }, { generation: 7 }]);
    expect(argsOf(calls, 'save_navigation_order')[1]).toEqual({ generation: 7, order: { kind: 'web', category: '写作', ids: ['a', 'b', 'c'], revision: 5 } });
    await page.close();
  });
});
