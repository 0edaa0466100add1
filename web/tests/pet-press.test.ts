// A press on the pet's figure as the desktop delivers it: moves come coalesced, and once the window
// manager has taken the drag, the page hears its release from the native side before the drag ends.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { PageHarness } from './page-harness';
import { answerPet as answer } from './pet-fixture';

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());


async function openPet() {
  const opened = await harness.open('pet', answer);
  await opened.page.setViewportSize({ width: 390, height: 390 });
  await expect.poll(() => opened.page.getAttribute('.pet', 'data-revision'), { timeout: 20000 }).toBe('1');
  return opened;
}

const held = async (page: Page) => ((await page.locator('.pet-stage').getAttribute('class')) ?? '').includes('pose-held');

describe('a press on the pet', () => {
  it.each([
    ['just past the threshold, on the figure', 215, 200],
    ['first heard outside the figure, in the margin', 20, 30],
    ['first heard outside the window', 380, 5],
  ])('starts the window drag when the first move is %s', async (_case, x, y) => {
    const { page, calls } = await openPet();
    await page.mouse.move(195, 195);
    await page.mouse.down();
    expect(await held(page)).toBe(true);
    await page.mouse.move(x, y);
    await expect.poll(() => calls.filter((c) => c.command === 'shell:start_dragging').length, { timeout: 20000 }).toBe(1);
    // The move drag is asked for once per press, however far the pointer goes on.
    await page.mouse.move(x + 7, y + 3);
    await page.mouse.up();
    expect(calls.filter((c) => c.command === 'shell:start_dragging')).toHaveLength(1);
    // A drag is no click.
    expect(calls.map((c) => c.command)).not.toContain('toggle_launcher');
    await page.close();
  });

  it('holds the pose through the window drag and ends it at the first move without the button', async () => {
    const { page, calls } = await openPet();
    await page.mouse.move(195, 195);
    await page.mouse.down();
    await page.mouse.move(40, 40);
    await expect.poll(() => calls.some((c) => c.command === 'shell:start_dragging'), { timeout: 20000 }).toBe(true);
    // The release the native side hands over as the window manager takes the drag: still held.
    await page.mouse.up();
    expect(await held(page)).toBe(true);
    expect(calls.map((c) => c.command)).not.toContain('toggle_launcher');
    // Dropped, the pointer moves on without the button.
    await page.mouse.move(200, 200);
    await expect.poll(() => held(page), { timeout: 20000 }).toBe(false);
    // The next press and release on the figure is a click again.
    await page.mouse.click(195, 195);
    await expect.poll(() => calls.filter((c) => c.command === 'toggle_launcher').length, { timeout: 20000 }).toBe(1);
    await page.close();
  });
});

describe('the idle blink', () => {
  it('waits long while nobody looks, blinks every few seconds while the pointer is on the pet and for a minute after, then every minute or two', async () => {
    const opened = await harness.open('pet', answer, 'index.html', undefined, (page) => page.clock.install());
    const { page } = opened;
    await page.setViewportSize({ width: 390, height: 390 });
    await expect.poll(() => page.getAttribute('.pet', 'data-revision'), { timeout: 20000 }).toBe('1');
    await page.evaluate(() => {
      const root = document.querySelector('.pet')!;
      const w = window as unknown as { blinks: number };
      w.blinks = 0;
      new MutationObserver(() => {
        if (root.classList.contains('blink')) w.blinks += 1;
      }).observe(root, { attributes: true, attributeFilter: ['class'] });
    });
    const blinks = () => page.evaluate(() => (window as unknown as { blinks: number }).blinks);

    // Started with the session: nobody has looked yet.
    await page.clock.runFor(29_000);
    expect(await blinks()).toBe(0);

    await page.mouse.move(195, 195);
    await page.clock.runFor(7_000);
    const looking = await blinks();
    expect(looking).toBeGreaterThanOrEqual(1);

    // The pointer leaves the window (the desktop's leave of the whole pet area).
    await page.mouse.move(385, 385);
    await page.locator('.pet').dispatchEvent('mouseleave');
    await page.clock.runFor(55_000);
    const afterwards = await blinks();
    expect(afterwards - looking).toBeGreaterThanOrEqual(7);

    // Past the minute: every minute or two.
    await page.clock.runFor(10_000);
    const settled = await blinks();
    await page.clock.runFor(250_000);
    expect(await blinks() - settled).toBeGreaterThanOrEqual(2);
    expect(await blinks() - settled).toBeLessThanOrEqual(5);
    await page.close();
  }, 120_000);
});
