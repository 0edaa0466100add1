// The editor's scrolling-capture button against a fake native side: the selection goes to the native
// side as the crop, and the editor continues with the long image it then reads back; a refusal is said
// in words and leaves the editor as it was.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { overlayFrame, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';
import { encodePng, type Rgb } from './png';

const solidPng = (width: number, height: number, rgb: Rgb) => encodePng(width, height, () => rgb);

const editing = (selection: { x: number; y: number; width: number; height: number }, width: number, height: number) => ({
  sessionId: 's1',
  monitor: { monitorId: '77', physicalX: 0, physicalY: 0, physicalWidth: 800, physicalHeight: 600, scaleFactor: 1 },
  overlayLabel: 'capture-s1-0',
  phase: 'editing',
  initialSelection: selection,
  editorPhysicalWidth: width,
  editorPhysicalHeight: height,
  windowCandidates: [],
  mode: 'auto',
  afterCapture: 'edit',
});

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

describe('the scrolling-capture button of the editor', () => {
  it('hands the selection over and continues with the long image', async () => {
    let scrolled = false;
    const answer = (command: string): FakeAnswer => {
      switch (command) {
        case 'get_capture_overlay_context':
        case 'get_capture_snapshot':
          return overlayFrame(command, scrolled ? editing({ x: 0, y: 0, width: 200, height: 900 }, 200, 900) : editing({ x: 100, y: 80, width: 200, height: 150 }, 800, 600), scrolled ? solidPng(200, 900, [10, 120, 40]) : solidPng(800, 600, [18, 52, 86]));
        case 'capture_scrolling_region':
          scrolled = true;
          return ok({ width: 200, height: 900, segmentCount: 5, truncated: false, stopped: false, completionReason: 'bottom', previewWidth: 680, previewHeight: 816 });
        default:
          return ok(null);
      }
    };
    const { page, calls } = await harness.open('capture-s1-0', answer, 'capture.html');
    const canvas = page.locator('canvas:not(.capture-frame)').first();
    await expect.poll(() => canvas.evaluate((c: HTMLCanvasElement) => c.height), { timeout: 20000 }).toBe(150);
    await page.getByRole('button', { name: '长截图' }).click();
    await expect.poll(() => canvas.evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([200, 900]);
    expect(calls.find((c) => c.command === 'capture_scrolling_region')?.args).toEqual({
      sessionId: 's1',
      crop: { x: 100, y: 80, width: 200, height: 150 },
    });
    expect(await page.getByText('长截图停在了这里').count()).toBe(0);
    await page.close();
  });

  it('says so when the long image ends before the content did', async () => {
    let scrolled = false;
    const answer = (command: string): FakeAnswer => {
      switch (command) {
        case 'get_capture_overlay_context':
        case 'get_capture_snapshot':
          return overlayFrame(command, scrolled ? editing({ x: 0, y: 0, width: 200, height: 500 }, 200, 500) : editing({ x: 100, y: 80, width: 200, height: 150 }, 800, 600), scrolled ? solidPng(200, 500, [10, 120, 40]) : solidPng(800, 600, [18, 52, 86]));
        case 'capture_scrolling_region':
          scrolled = true;
          return ok({ width: 200, height: 500, segmentCount: 3, truncated: true, stopped: false, completionReason: 'limit_or_overlap', previewWidth: 680, previewHeight: 816 });
        default:
          return ok(null);
      }
    };
    const { page } = await harness.open('capture-s1-0', answer, 'capture.html');
    const canvas = page.locator('canvas:not(.capture-frame)').first();
    await expect.poll(() => canvas.evaluate((c: HTMLCanvasElement) => c.height), { timeout: 20000 }).toBe(150);
    await page.getByRole('button', { name: '长截图' }).click();
    await expect.poll(() => canvas.evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([200, 500]);
    await expect.poll(() => page.getByText('长截图停在了这里：后面的内容没能接上或已到上限，已保留截到的部分。').count()).toBe(1);
    await page.close();
  });

  it('says a refusal in words and keeps the capture', async () => {
    const answer = (command: string): FakeAnswer => {
      switch (command) {
        case 'get_capture_overlay_context':
        case 'get_capture_snapshot':
          return overlayFrame(command, editing({ x: 100, y: 80, width: 200, height: 150 }, 800, 600), solidPng(800, 600, [18, 52, 86]));
        case 'capture_scrolling_region':
          return refuse('scroll_container_not_found');
        default:
          return ok(null);
      }
    };
    const { page } = await harness.open('capture-s1-0', answer, 'capture.html');
    await page.getByRole('button', { name: '长截图' }).click({ timeout: 20000 });
    await expect.poll(() => page.locator('#app').innerText()).toContain('没有可以滚动的其他程序窗口');
    expect(await page.locator('canvas:not(.capture-frame)').first().evaluate((c: HTMLCanvasElement) => c.height)).toBe(150);
    await page.close();
  });

  it('says that nothing scrolled beside the selection, with the way to try again', async () => {
    const answer = (command: string): FakeAnswer => {
      switch (command) {
        case 'get_capture_overlay_context':
        case 'get_capture_snapshot':
          return overlayFrame(command, editing({ x: 300, y: 300, width: 200, height: 120 }, 800, 600), solidPng(800, 600, [18, 52, 86]));
        case 'capture_scrolling_region':
          return refuse('scroll_container_not_moving');
        default:
          return ok(null);
      }
    };
    const { page } = await harness.open('capture-s1-0', answer, 'capture.html');
    await page.setViewportSize({ width: 800, height: 600 });
    await page.getByRole('button', { name: '长截图' }).click({ timeout: 20000 });
    const alert = page.getByRole('alert');
    await expect.poll(() => alert.textContent()).toContain('滚到最上面');
    const box = (await alert.boundingBox())!;
    const toolbar = (await page.locator('.capture-editor').boundingBox())!;
    // Right under the editor's toolbar below the selection, not at the top of the screen.
    expect(box.y).toBeGreaterThanOrEqual(toolbar.y + toolbar.height);
    expect(box.y).toBeLessThan(toolbar.y + toolbar.height + 40);
    expect(box.x + box.width).toBeGreaterThan(300);
    expect(box.x).toBeLessThan(500);
    await page.close();
  });
});
