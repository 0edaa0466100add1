// The tools page's icons, in a list of rows as the page lays them out, against a fake native side: each
// row asks "get_tool_icon" once it scrolls into view, never more than a few at a time, shows the picture it
// gets, and shows the default glyph for null, for a refusal and for any answer that is not a PNG data URL.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { answersRead, callsMade, ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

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

// Every call waits until the test lets the held ones answer, so what the page asks for is seen step by
// step however slow the machine; once opened, calls answer at once.
function fakeIcons() {
  let inFlight = 0;
  let open = false;
  const held: (() => void)[] = [];
  const state = { maxInFlight: 0, asked: [] as string[], args: [] as Record<string, unknown>[] };
  const answer = async (command: string, args: Record<string, unknown>): Promise<FakeAnswer> => {
    if (command !== 'get_tool_icon') return refuse('not_in_this_test');
    const id = String(args.toolId);
    state.asked.push(id);
    state.args.push(args);
    inFlight++;
    state.maxInFlight = Math.max(state.maxInFlight, inFlight);
    if (!open) await new Promise<void>((done) => held.push(done));
    inFlight--;
    return ANSWERS[id] ?? ok(ICON);
  };
  const release = (from: { open: boolean }) => {
    open = from.open;
    for (const done of held.splice(0)) done();
  };
  return { state, answer, release };
}

// Scrolls the list to its end or its top and returns once an observer of the list, made before the
// scroll, has seen `row` come into view: the page's observers of its rows are told in that same turn, so
// whatever the scroll makes the page ask for, it has asked.
async function scrollRows(page: Page, to: 'end' | 'top', row: string): Promise<void> {
  await page.evaluate(
    ([where, id]) =>
      new Promise<void>((seen) => {
        const rows = document.getElementById('rows')!;
        let scrolled = false;
        const watch = new IntersectionObserver(
          (entries) => {
            if (!scrolled) {
              scrolled = true;
              rows.scrollTop = where === 'end' ? rows.scrollHeight : 0;
            } else if (entries.some((entry) => entry.isIntersecting)) {
              watch.disconnect();
              seen();
            }
          },
          { root: rows, rootMargin: '48px 0px' },
        );
        watch.observe(document.querySelector(`[data-tool-id="${id}"]`)!);
      }),
    [to, row] as const,
  );
}

const rowState = (page: Page, id: string) => page.getAttribute(`[data-tool-id="${id}"]`, 'data-state');

describe('the tools page icons', () => {
  it('are asked for as rows scroll into view, a few at a time, each once', async () => {
    const ids = Array.from({ length: 30 }, (_, i) => `t${i}`);
    const fake = fakeIcons();
    const { page } = await harness.open('launcher', fake.answer, `${FIXTURE}#${ids.join(',')}`);
    // The visible rows are all told in one turn: once three calls are out, the rest of them wait.
    await expect.poll(() => fake.state.asked.length).toBe(3);
    expect(await callsMade(page, 'get_tool_icon')).toBe(3);
    fake.release({ open: false });
    await expect.poll(() => fake.state.asked.length).toBe(6);
    fake.release({ open: true });
    await page.waitForFunction(() => ['t0', 't5'].every((id) => document.querySelector(`[data-tool-id="${id}"]`)?.getAttribute('data-state') !== 'waiting'));
    await answersRead(page, 'get_tool_icon', 6);
    // Five rows show and one more lies within the margin below.
    expect([...fake.state.asked].sort()).toEqual(['t0', 't1', 't2', 't3', 't4', 't5']);
    expect(fake.state.maxInFlight).toBe(3);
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
    await scrollRows(page, 'end', 't29');
    await page.waitForFunction(() => document.querySelector('[data-tool-id="t29"]')?.getAttribute('data-state') === 'ready');
    await scrollRows(page, 'top', 't0');
    await answersRead(page, 'get_tool_icon');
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
    await expect.poll(() => fake.state.asked.length).toBe(3);
    await scrollRows(page, 'end', 'q29');
    fake.release({ open: true });
    await page.waitForFunction(() => document.querySelector('[data-tool-id="q29"]')?.getAttribute('data-state') === 'ready');
    await answersRead(page, 'get_tool_icon');
    // The six first rows: three went out before the jump, the three behind them never did.
    const firstRows = fake.state.asked.filter((id) => ['q0', 'q1', 'q2', 'q3', 'q4', 'q5'].includes(id));
    expect(firstRows.length).toBeLessThanOrEqual(3);
    await page.close();
  });
});
