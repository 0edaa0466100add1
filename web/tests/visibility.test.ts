import { describe, expect, it } from 'vitest';
import { fakeDocument } from './fake-document';
import type { View } from '../src/label';
import { builtWhenFirstShown, whenFirstShown } from '../src/visibility';

describe('a hidden page is built when its window is first shown', () => {
  it('builds at once when the page is already visible', () => {
    const { doc, listening } = fakeDocument('visible');
    let built = 0;
    whenFirstShown(() => built++, doc);
    expect(built).toBe(1);
    expect(listening()).toBe(0);
  });

  it('waits while hidden, builds on the first show only, and stops listening', () => {
    const { doc, become, listening } = fakeDocument('hidden');
    let built = 0;
    whenFirstShown(() => built++, doc);
    expect(built).toBe(0);
    become('hidden');
    expect(built).toBe(0);
    become('visible');
    become('hidden');
    become('visible');
    expect(built).toBe(1);
    expect(listening()).toBe(0);
  });
});

describe('which pages wait for their first show', () => {
  // A page that must answer or draw while its window is hidden is built at once; a page that asks for its
  // state when built waits, so that a window nobody opens costs nothing all day.
  const cases: [View, boolean][] = [
    ['pet', false],
    ['health-reminder', false],
    ['capture-result', false],
    ['capture', false],
    ['pin', false],
    ['unknown', false],
    // The gesture opens nothing before the donut's page has asked for its view once.
    ['conversion-donut', false],
    ['workbench', true],
    ['voice-overlay', true],
    ['scroll-control', true],
  ];
  it.each(cases)('%s waits: %s', (view, waits) => {
    expect(builtWhenFirstShown(view)).toBe(waits);
  });
});
