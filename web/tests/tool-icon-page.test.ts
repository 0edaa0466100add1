// The tools page's icons, in a list of rows as the page lays them out, against a fake native side: each
// row asks "get_tool_icon" once it scrolls into view, never more than a few at a time, shows the picture it
// gets, and shows the default glyph for null, for a refusal and for any answer that is not a PNG data URL.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const FIXTURE = 'tests/fixtures/tool-icons.html';
const harness = new PageHarness();
beforeAll(() => harness.start([FIXTURE]), 120_000);
afterAll(() => harness.stop());

// The answers the native tests pin (tests/tools/answers): a fitted 48 x 48 favicon as the command sends it,
// and null for a tool without an icon.
const PINNED = JSON.parse(readFileSync(resolve(import.meta.dirname, '../../tests/tools/answers/get_tool_icon.json'), 'utf8')) as {
  icon: string;
  none: null;
};
const ICON = PINNED.icon;

const ANSWERS: Record<string, FakeAnswer> = {
  t0: ok(ICON),
  t1: ok(PINNED.none),
  t2: ok('data:image/jpeg;base64,/9j/4AAQ'),
  t3: ok({ src: ICON }),
  t4: refuse('navigation_identity_changed'),
  t5: ok('data:image/png;base64,'),
};

function fakeIcons() {
  let inFlight = 0;
  const state = { maxInFlight: 0, asked: [] as string[], args: [] as Record<string, unknown>[] };
  const answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    if (command !== 'get_tool_icon') return refuse('not_in_this_test');
    const id = String(args.toolId);
    state.asked.push(id);
    state.args.push(args);
    inFlight++;
    state.maxInFlight = Math.max(state.maxInFlight, inFlight);
    await new Promise((done) => setTimeout(done, 120));
    inFlight--;
    return ANSWERS[id] ?? ok(ICON);
  };
  return { state, answer };
}

const rowState = (page: Page, id: string) => page.getAttribute(`[data-tool-id="${id}"]`, 'data-state');

describe('the tools page icons', () => {
  it('are asked for as rows scroll into view, a few at a time, each once', async () => {
    const ids = Array.from({ length: 30 }, (_, i) => `t${i}`);
    const fake = fakeIcons();
    const { page } = await harness.open('launcher', fake.answer, `${FIXTURE}#${ids.join(',')}`);
    await page.waitForFunction(() => document.querySelectorAll('[data-state="waiting"]').length <= 24);
    await page.waitForFunction(() => ['t0', 't5'].every((id) => document.querySelector(`[data-tool-id="${id}"]`)?.getAttribute('data-state') !== 'waiting'));
    await page.waitForTimeout(300);
    // Five rows show and one more lies within the margin below.
    expect([...fake.state.asked].sort()).toEqual(['t0', 't1', 't2', 't3', 't4', 't5']);
    expect(fake.state.maxInFlight).toBeLessThanOrEqual(3);
    expect(fake.state.maxInFlight).toBeGreaterThan(1);
    // Each call names its tool and nothing else, as the command takes it.
    for (const args of fake.state.args) expect(Object.keys(args)).toEqual(['toolId']);

    expect(await rowState(page, 't0')).toBe('ready');
    const picture = await page.$eval('[data-tool-id="t0"] img', (img) => ({
      src: (img as HTMLImageElement).src,
      width: (img as HTMLImageElement).naturalWidth,
    }));
    expect(picture).toEqual({ src: ICON, width: 48 });
    expect(await rowState(page, 't1')).toBe('none');
    for (const id of ['t2', 't3', 't4', 't5']) expect(await rowState(page, id), id).toBe('failed');
    for (const id of ['t1', 't2', 't3', 't4', 't5'])
      expect(await page.$$(`[data-tool-id="${id}"] img`), id).toHaveLength(0);
    expect(await page.$$('[data-tool-id="t1"] svg.ui-icon')).toHaveLength(1);

    // A jump to the end asks for the last rows only; back at the top nothing is asked again.
    await page.$eval('#rows', (rows) => (rows.scrollTop = rows.scrollHeight));
    await page.waitForFunction(() => document.querySelector('[data-tool-id="t29"]')?.getAttribute('data-state') === 'ready');
    await page.$eval('#rows', (rows) => (rows.scrollTop = 0));
    await page.waitForTimeout(400);
    const asked = fake.state.asked;
    expect(asked).toContain('t29');
    expect(asked).not.toContain('t15');
    expect(new Set(asked).size).toBe(asked.length);
    expect(fake.state.maxInFlight).toBeLessThanOrEqual(3);
    await page.close();
  });

  it('gives up the place of a row that leaves before its turn', async () => {
    const ids = Array.from({ length: 30 }, (_, i) => `q${i}`);
    const fake = fakeIcons();
    const { page } = await harness.open('launcher', fake.answer, `${FIXTURE}#${ids.join(',')}`);
    // Jump away while the first rows still wait their turn behind three in flight.
    await page.waitForFunction(() => document.querySelectorAll('[data-state="waiting"]').length === 30);
    await page.$eval('#rows', (rows) => (rows.scrollTop = rows.scrollHeight));
    await page.waitForFunction(() => document.querySelector('[data-tool-id="q29"]')?.getAttribute('data-state') === 'ready');
    await page.waitForTimeout(300);
    // The six first rows: three went out before the jump, the three behind them never did.
    const firstRows = fake.state.asked.filter((id) => ['q0', 'q1', 'q2', 'q3', 'q4', 'q5'].includes(id));
    expect(firstRows.length).toBeLessThanOrEqual(3);
    await page.close();
  });
});
