// The pet's hover menu: each of its entries calls the command that opens what it names.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { PageHarness, ok, type FakeAnswer } from './page-harness';
import { SURFACE, answerPet } from './pet-fixture';

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());

// The menu open to the upper left of the figure, as the native side describes it at rest.
const MENU_SURFACE = { ...SURFACE, mode: 'menu', layout: { ...SURFACE.layout, menuX: 0, menuY: 0 } };
const answer = (command: string): FakeAnswer => (command === 'get_pet_surface' ? ok(MENU_SURFACE) : answerPet(command));

describe('the hover menu', () => {
  it.each([
    ['工作台', 'toggle_launcher'],
    ['快速提问', 'open_quick_ai'],
    ['截图', 'start_capture'],
    ['会议录音', 'open_recorder'],
    ['健康提醒', 'open_health'],
    ['设置', 'open_settings'],
  ])('%s calls %s', async (name, command) => {
    const { page, calls } = await harness.open('pet', answer);
    await page.setViewportSize({ width: 390, height: 390 });
    const item = page.getByRole('menuitem', { name, exact: true });
    await expect.poll(() => item.isVisible(), { timeout: 20000 }).toBe(true);
    await item.click();
    await expect.poll(() => calls.filter((c) => c.command === command).length, { timeout: 20000 }).toBe(1);
    await page.close();
  });
});
