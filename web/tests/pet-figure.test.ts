// The pet's figure on its canvas: a pose change is drawn over its transition (at once under reduced
// motion) and then nothing more, a blink reaches the canvas, and the canvas keeps one pixel per device
// pixel. Drawings are counted by the canvas clears each one starts with; time is the page's fake clock.
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';
import type { Page } from 'playwright-core';
import { PageHarness } from './page-harness';
import { answerPet as answer } from './pet-fixture';

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());


const COUNT_DRAWINGS = `(() => {
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  window.__drawings = 0;
  CanvasRenderingContext2D.prototype.clearRect = function (...args) {
    window.__drawings += 1;
    return clear.apply(this, args);
  };
})();`;

// Open once the figure is drawn at its place, on a canvas `pixels` wide.
async function openPet(prepare?: (page: Page) => Promise<void>, pixels = 150) {
  const { page } = await harness.open('pet', answer, 'index.html', COUNT_DRAWINGS, async (p) => {
    await p.setViewportSize({ width: 390, height: 390 });
    await prepare?.(p);
  });
  await expect.poll(() => page.getAttribute('.pet', 'data-revision'), { timeout: 20000 }).toBe('1');
  await expect.poll(() => page.locator('canvas.pet-figure').evaluate((canvas: HTMLCanvasElement) => canvas.width), { timeout: 20000 }).toBe(pixels);
  return page;
}

const picture = (page: Page) => page.locator('canvas.pet-figure').evaluate((canvas: HTMLCanvasElement) => canvas.toDataURL());
const drawings = (page: Page) => page.evaluate(() => (window as unknown as { __drawings: number }).__drawings);

describe('the pet figure', () => {
  it('shuts its eyes for a blink and opens them again', async () => {
    const page = await openPet();
    const open = await picture(page);
    const blink = (on: boolean) => page.evaluate((on) => document.querySelector('.pet')!.classList.toggle('blink', on), on);
    await blink(true);
    await expect.poll(() => picture(page), { timeout: 20000 }).not.toBe(open);
    await blink(false);
    await expect.poll(() => picture(page), { timeout: 20000 }).toBe(open);
    await page.close();
  });

  it.each([
    [1.5, 225],
    [2, 300],
  ])('keeps one canvas pixel per device pixel at a scale of %s', async (scale, pixels) => {
    const page = await openPet(async (p) => {
      const cdp = await p.context().newCDPSession(p);
      await cdp.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 390, deviceScaleFactor: scale, mobile: false });
    }, pixels);
    expect(await page.locator('canvas.pet-figure').evaluate((canvas: HTMLCanvasElement) => [canvas.width, canvas.height])).toEqual([pixels, pixels]);
    await page.close();
  });

  it.each([
    ['over its transition', 'no-preference', false],
    ['at once under reduced motion', 'reduce', true],
  ] as const)('draws a pose change %s, then nothing until the next', async (_case, reducedMotion, atOnce) => {
    const page = await openPet(async (p) => {
      await p.emulateMedia({ reducedMotion });
      await p.clock.install();
    });
    // The clock is the whole browser's: the next page's time runs again, also after a failure here.
    onTestFinished(async () => {
      await page.clock.resume().catch(() => {});
      await page.close().catch(() => {});
    });
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const idle = await picture(page);

    await page.mouse.move(195, 195);
    await page.clock.runFor(50);
    const early = await picture(page);
    await page.clock.runFor(500);
    const hover = await picture(page);
    expect(hover).not.toBe(idle);
    if (atOnce) expect(early).toBe(hover);
    else expect([idle, hover]).not.toContain(early);

    // Settled: nothing is drawn while the pose lasts, blinks of the eyes it hides included.
    const settled = await drawings(page);
    await page.clock.runFor(20_000);
    expect(await drawings(page)).toBe(settled);

    // Back where it started, drawn as it was. The visit made the pet lively, so a blink may fall in the last
    // half second: its eyes open again first.
    await page.mouse.move(385, 385);
    await page.locator('.pet').dispatchEvent('mouseleave');
    await page.clock.runFor(500);
    const blinking = () => page.locator('.pet').evaluate((pet) => pet.classList.contains('blink'));
    if (await blinking()) {
      for (let step = 0; step < 10 && (await blinking()); step += 1) await page.clock.runFor(100);
      await page.clock.runFor(100);
    }
    expect(await picture(page)).toBe(idle);
  });
});
