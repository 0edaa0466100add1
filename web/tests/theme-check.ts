// The theme as the native side hands it to a window beside the workbench, and what a person sees of it: the
// brightness of the window's own surface.
import { expect } from 'vitest';
import type { Page } from 'playwright-core';

export const THEME_QUERY = 'shell:theme';

const emitTheme = (page: Page, theme: string) =>
  page.evaluate((value) => window.__TAVOLET_IPC__!.event('theme-changed', value), theme);

// 0 (black) to 255 (white), from the computed background of the element.
async function backgroundLuma(page: Page, selector: string): Promise<number> {
  return page.locator(selector).first().evaluate((element) => {
    const [r, g, b] = (getComputedStyle(element).backgroundColor.match(/[\d.]+/g) ?? ['0', '0', '0']).map(Number);
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  });
}

const shade = async (page: Page, selector: string) => ((await backgroundLuma(page, selector)) > 128 ? 'light' : 'dark');

// The window opened with the theme "light": each change reaches it at once, "system" by the desktop's
// preference, and the preference's own change too.
export async function expectThemeFollowed(page: Page, selector: string): Promise<void> {
  const poll = (expected: string) => expect.poll(() => shade(page, selector), { timeout: 5_000, interval: 50 }).toBe(expected);
  await poll('light');
  await emitTheme(page, 'dark');
  await poll('dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await emitTheme(page, 'system');
  await poll('light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await poll('dark');
  await emitTheme(page, 'light');
  await poll('light');
}

export { shade as surfaceShade };
