// The donut window's page against a fake native side answering from the fixture the native tests check
// against the real views: the wheel and its centre, the newest view kept, the result card with its
// progress and buttons, a refused action and a page that cannot read its view.
import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const FIXTURE = JSON.parse(readFileSync(new URL('./conversion-fixture.json', import.meta.url), 'utf8'));

const harness = new PageHarness();
beforeAll(() => harness.start(), 120000);
afterAll(() => harness.stop());

const send = (page: Page, view: unknown) =>
  page.evaluate((value) => window.__TAVOLET_IPC__!.event('conversion://donut', value), view);
const answering =
  (first: unknown, refused: string | null = null) =>
  (command: string): FakeAnswer => {
    if (command === 'get_conversion_donut') return ok(first);
    if (command === 'conversion_donut_action') return refused ? refuse(refused) : ok(null);
    return ok(null);
  };

describe('the conversion donut window', () => {
  it('draws a segment per format, the hovered one in the centre, and keeps the newest view', async () => {
    const { page } = await harness.open('conversion-donut', answering(FIXTURE.donutChoosing));
    const wheel = page.getByRole('img', { name: '拖到格式上松手转换' });
    await expect.poll(() => wheel.count(), { timeout: 20000 }).toBe(1);
    expect(await page.locator('.donut-segment').count()).toBe(3);
    expect(await page.locator('.donut-format').allTextContents()).toEqual(['JPG', 'WEBP', '更多格式']);
    expect(await page.locator('.donut-hover .donut-format').textContent()).toBe('JPG');
    expect(await page.locator('.donut-title').textContent()).toBe('JPG');
    expect(await page.locator('.donut-hint').textContent()).toBe('松手开始转换');
    expect(await page.locator('.donut-line').innerText()).toBe('拖到格式上松手 · Esc 取消');
    expect(await page.getByRole('main', { name: '快捷文件转换' }).count()).toBe(1);
    await send(page, { ...FIXTURE.donutChoosing, revision: 9, hover: 2 });
    await expect.poll(() => page.locator('.donut-hint').textContent()).toBe('松手进入文件转换');
    await send(page, { ...FIXTURE.donutChoosing, revision: 8, hover: null });
    await send(page, { ...FIXTURE.donutChoosing, revision: 10, hover: null, count: 3 });
    await expect.poll(() => page.locator('.donut-title').textContent()).toBe('3 个文件');
    expect(await page.locator('.donut-hint').textContent()).toBe('中心松手取消');
    await send(page, { ...FIXTURE.donutChoosing, revision: 11, phase: '' });
    await expect.poll(() => page.locator('.donut-stage').count()).toBe(0);
    await page.close();
  });

  it('turns into the result card whose buttons send the session and the action', async () => {
    const { page, calls } = await harness.open('conversion-donut', answering(FIXTURE.donutRunning));
    await expect.poll(() => page.locator('.donut-card-message').innerText(), { timeout: 20000 }).toBe(
      '正在转换为 JPG',
    );
    expect(await page.locator('.donut-card-files').innerText()).toBe('2 个文件 · photo.png');
    expect(await page.getByRole('progressbar', { name: '转换进度' }).getAttribute('aria-valuenow')).toBe('50');
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByRole('button', { name: '查看任务' }).click();
    await send(page, FIXTURE.donutDone);
    await expect.poll(() => page.locator('.donut-card-message').innerText()).toBe('已保存到原文件旁');
    expect(await page.getByRole('button', { name: '取消' }).count()).toBe(0);
    await page.getByRole('button', { name: '查看结果' }).click();
    await page.getByRole('button', { name: '关闭提示' }).click();
    const actions = () => calls.filter((c) => c.command === 'conversion_donut_action').map((c) => c.args);
    await expect.poll(actions).toEqual([
      { session: 3, action: 'cancel' },
      { session: 3, action: 'open' },
      { session: 3, action: 'open' },
      { session: 3, action: 'dismiss' },
    ]);
    await page.close();
  });

  it('says so when an action is refused or the view cannot be read', async () => {
    const refused = await harness.open(
      'conversion-donut',
      answering(FIXTURE.donutDone, 'conversion_donut_session_expired'),
    );
    await refused.page.getByRole('button', { name: '关闭提示' }).click({ timeout: 20000 });
    await expect.poll(() => refused.page.getByRole('alert').innerText()).toBe('操作未完成，请重试');
    await refused.page.close();
    const broken = await harness.open('conversion-donut', (command) =>
      command === 'get_conversion_donut' ? refuse('conversion_donut_state_failed') : ok(null),
    );
    await expect.poll(() => broken.page.locator('.donut-failed').innerText(), { timeout: 20000 }).toBe(
      '快捷转换暂时无法显示',
    );
    await broken.page.close();
  });
});
