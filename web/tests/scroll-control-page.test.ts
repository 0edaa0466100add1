// The scrolling capture's control window against a fake native side: the count as the progress arrives,
// the stop button and Escape quoting the running operation, stopping, and the end of the run.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ok, PageHarness, refuse } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start(), 120000);
afterAll(() => harness.stop());

const progress = (segmentCount: number, stopping = false, operationId = 'op-1') => ({
  operationId,
  segmentCount,
  maximumSegments: 256,
  stopping,
});
const send = (page: Page, payload: unknown) =>
  page.evaluate((value) => window.__TAVOLET_IPC__!.event('scroll-capture-progress', value), payload);
const text = (page: Page) => page.locator('.scroll-control-text').innerText();

describe('the scroll-control window', () => {
  it('shows the count it is sent and stops exactly the running operation', async () => {
    const { page, calls } = await harness.open('scroll-control', (command) =>
      command === 'get_scrolling_capture_progress' ? ok(progress(1)) : ok(true),
    );
    await expect.poll(() => text(page), { timeout: 20000 }).toBe('滚动截图中 1/256');
    await send(page, progress(7));
    await expect.poll(() => text(page)).toBe('滚动截图中 7/256');
    await page.getByRole('button', { name: '停止滚动截图' }).click();
    await expect.poll(() => calls.filter((c) => c.command === 'cancel_scrolling_capture').map((c) => c.args)).toEqual([
      { operationId: 'op-1' },
    ]);
    await send(page, progress(7, true));
    await expect.poll(() => text(page)).toBe('正在停止…');
    await send(page, null);
    await expect.poll(() => text(page)).toBe('滚动截图已结束');
    await page.keyboard.press('Escape');
    await expect
      .poll(() => calls.filter((c) => c.command === 'cancel_scrolling_capture').map((c) => c.args))
      .toEqual([{ operationId: 'op-1' }, { operationId: 'op-1' }]);
    await page.close();
  });

  it('says in words when the stop is refused', async () => {
    const { page } = await harness.open('scroll-control', (command) =>
      command === 'get_scrolling_capture_progress' ? ok(progress(3, false, 'op-2')) : refuse('stale_scroll_operation'),
    );
    await expect.poll(() => text(page), { timeout: 20000 }).toBe('滚动截图中 3/256');
    await page.keyboard.press('Escape');
    await expect.poll(() => text(page)).toContain('已不在进行');
    await page.close();
  });
});
