// Every page of the workbench at scales 75, 100 and 150 in both themes, against a fake native side with
// plausible answers: the window never scrolls as a whole, the rail's tabs stand apart with labels that fit,
// no text is drawn smaller than 12 pixels, primary buttons meet WCAG AA, and a maximised page keeps a
// readable width. With TAVOLET_SHOTS set to a folder, each combination is also saved as a picture there.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { answersRead, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start(), 120_000);
afterAll(() => harness.stop());
const SHOTS = process.env.TAVOLET_SHOTS;
if (SHOTS) mkdirSync(SHOTS, { recursive: true });

const PAGES = ['tools', 'quick_ai', 'recorder', 'settings', 'audio_import', 'voice_result', 'health', 'conversion'];
const shortcut = (actionId: string, label: string, accelerator: string, registrationStatus = 'registered') => ({
  actionId,
  label,
  accelerator,
  defaultAccelerator: accelerator,
  registrationStatus,
});

function nativeFor(page: string, theme: string, scale: number) {
  return (command: string): FakeAnswer => {
    switch (command) {
      case 'get_workbench_page':
        return ok({ page, revision: 1 });
      case 'get_workbench_appearance':
        return ok({ theme, opacity: 100, scale, cornerStyle: 'soft', reduceMotion: true });
      case 'get_capture_settings':
        return ok({ keepWindowsVisible: true });
      case 'get_shortcut_settings':
        return ok([
          shortcut('capture', '截图', 'Ctrl+Shift+A', 'unavailable'),
          shortcut('voice_input_toggle', '语音输入', 'AltRight', 'unavailable'),
          shortcut('launcher', '工具面板', 'Ctrl+Shift+L'),
          shortcut('quick_ai', 'duRU', 'Ctrl+Shift+Q', 'conflict'),
        ]);
      case 'get_local_trial_summary':
        return ok({ days: 7, windowStartMs: 0, windowEndMs: 1, activeDays: 1, validActionCount: 0, launcherOpenedCount: 4, toolLaunchedCount: 0, captureCompletedCount: 0, failedEventCount: 0, daily: [] });
      case 'get_ai_provider_settings':
        return ok({ serviceSource: 'custom', providerId: 'custom', providerLabel: '自定义 AI 服务', endpoint: 'https://ai.example/v1', model: 'llama3', credentialConfigured: false, credentialIssue: 'missing' });
      case 'get_client_account_status':
        return refuse('client_account_unconfigured');
      case 'get_quick_ai_conversation':
        return ok({ turns: [], attachedImage: false, contextTrimmed: false, captureSendId: null, attachedText: null });
      case 'get_quick_ai_history':
        return ok({ currentId: 1, sessions: [] });
      case 'get_quick_ai_status':
        return ok({ configured: false, providerLabel: null, credentialIssue: 'missing', serviceIssue: 'client_account_unconfigured' });
      case 'take_quick_ai_launcher_draft':
        return ok(null);
      case 'get_health_status':
        return ok({
          settings: { water: { enabled: true, minutes: 45 }, movement: { enabled: true, minutes: 60 }, eyes: { enabled: false, minutes: 90 }, muted: false },
          mode: 'work',
          remainingSeconds: 1500,
          durationSeconds: 1500,
          running: false,
          today: { focusMs: 0, completed: 0, water: 0, movement: 0, eyes: 0 },
          revision: 1,
          timerTitle: '时间到了，休息一下吧',
        });
      case 'get_voice_settings':
        return ok({ engineMode: 'cloud', outputMode: 'direct', polishingMode: 'organize', contextEnabled: false, selectedTextEditingEnabled: false, keepSuccessAudio: false, retentionDays: 7, retentionMaxBytes: 536870912 });
      case 'list_voice_provider_profiles':
        return ok([{ profileId: 1, providerId: 'openai', endpoint: 'https://api.openai.com/v1', model: 'whisper-1', credentialConfigured: true }]);
      case 'list_voice_hotwords':
        return ok({ items: [{ id: 1, word: 'Tavolet', enabled: true }], support: 'supported', enabledCount: 1, hintCount: 1 });
      case 'get_voice_preview':
        return ok({
          sessionId: 4,
          generation: 9,
          text: '明天下午三点在三楼会议室开会，请大家提前把周报发给我。',
          errorCode: 'voice_target_changed',
          rawText: '嗯 明天下午三点 在三楼会议室开会 请大家提前把周报发给我',
          engine: 'self_hosted',
        });
      case 'list_voice_history':
      case 'search_voice_history':
        return ok({ items: [{ id: 1, text: '明天下午三点开会', outcome: 'completed', errorCode: null, hasPolished: true, createdAtMs: 1, finishedAtMs: 1 }], truncated: false });
      case 'get_audio_drop':
        return ok({ id: 1, fileName: '项目周会 2026-12-18 录音.m4a' });
      default:
        return refuse('not_in_this_test');
    }
  };
}

// The relative luminance contrast of two CSS colours, as WCAG defines it.
function contrast(a: string, b: string): number {
  const channels = (colour: string) => (colour.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
  const luminance = (colour: string) => {
    const [r, g, b] = channels(colour).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

async function measure(page: Page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const visible = (el: Element) => {
      const box = el.getBoundingClientRect();
      return box.width > 1 && box.height > 1 && getComputedStyle(el).visibility !== 'hidden';
    };
    const tabs = [...document.querySelectorAll('.ui-tab')].map((tab) => {
      const label = tab.querySelector('.ui-tab-label') as HTMLElement;
      const box = tab.getBoundingClientRect();
      const labelBox = label.getBoundingClientRect();
      const shown = labelBox.width > 2 && labelBox.height > 2;
      return { left: box.left, right: box.right, labelFits: !shown || labelBox.width <= box.width + 0.5, labelWidth: labelBox.width, tabWidth: box.width };
    });
    // The drawn size of text: the computed size times every zoom above it.
    const zoomOf = (el: Element | null): number => {
      let z = 1;
      for (let at = el; at; at = at.parentElement) z *= Number(getComputedStyle(at).zoom) || 1;
      return z;
    };
    let smallest = Infinity;
    let smallestText = '';
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || !node.textContent?.trim() || !visible(parent)) continue;
      const size = parseFloat(getComputedStyle(parent).fontSize) * zoomOf(parent);
      if (size < smallest) {
        smallest = size;
        smallestText = node.textContent.trim();
      }
    }
    const primary = [...document.querySelectorAll('.ui-button-primary')].filter(visible).map((b) => {
      const style = getComputedStyle(b);
      return { fg: style.color, bg: style.backgroundColor };
    });
    const body = document.querySelector('.wb-body > *')?.getBoundingClientRect();
    return {
      scrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth || document.body.scrollHeight > window.innerHeight,
      tabs,
      smallest,
      smallestText,
      primary,
      contentWidth: body?.width ?? 0,
    };
  });
}

describe('the workbench at every scale and in both themes', () => {
  for (const theme of ['light', 'dark']) {
    for (const scale of [75, 100, 150]) {
      it(`${theme} at ${scale}: every page holds together`, async () => {
        for (const name of PAGES) {
          const { page } = await harness.open('launcher', nativeFor(name, theme, scale));
          await page.setViewportSize({ width: 520, height: 1080 });
          await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme), { timeout: 20000 }).toBe(theme);
          await page.locator(`.wb-body[data-page="${name}"]`).waitFor();
          // Measured once the page shows what it read, not while its sections still wait for answers.
          await answersRead(page);
          if (SHOTS) await page.screenshot({ path: join(SHOTS, `${name}-${theme}-${scale}.png`) });
          const m = await measure(page);
          const where = `${name} ${theme} ${scale}`;
          expect(m.scrolls, where).toBe(false);
          for (let i = 1; i < m.tabs.length; i++) expect(m.tabs[i].left, where).toBeGreaterThanOrEqual(m.tabs[i - 1].right - 0.5);
          for (const tab of m.tabs) expect(tab.labelFits, `${where} ${JSON.stringify(tab)}`).toBe(true);
          expect(m.smallest, `${where}: "${m.smallestText}"`).toBeGreaterThanOrEqual(11.5);
          for (const button of m.primary) expect(contrast(button.fg, button.bg), `${where} ${JSON.stringify(button)}`).toBeGreaterThanOrEqual(4.5);
          await page.close();
        }
      }, 180_000);
    }
  }

  it('keeps a readable width when maximised', async () => {
    const { page } = await harness.open('launcher', nativeFor('settings', 'light', 100));
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.locator('.wb-body[data-page="settings"] .settings-page').waitFor();
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'settings-maximised.png') });
    const m = await measure(page);
    expect(m.contentWidth).toBeLessThanOrEqual(760);
    expect(m.scrolls).toBe(false);
    await page.close();
  });
});
