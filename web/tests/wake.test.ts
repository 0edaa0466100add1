import { describe, expect, it } from 'vitest';
import { fakeDocument } from './fake-document';
import type { View } from '../src/label';
import { loadWhenNeeded, type EventReceiver } from '../src/wake';

// A page whose code, once loaded, installs the bridge's receiver as the real one does, and records what
// reaches it.
function fakePage(view: View, state: DocumentVisibilityState = 'hidden') {
  const host: { __TAVOLET_IPC__?: EventReceiver } = {};
  const received: [string, unknown][] = [];
  let loads = 0;
  const { doc, become } = fakeDocument(state);
  const load = async () => {
    loads++;
    host.__TAVOLET_IPC__ = { event: (name, payload) => received.push([name, payload]), channel: () => {} };
  };
  loadWhenNeeded(view, load, host, doc);
  // What the native side does: call whatever receiver the page has now.
  const emit = (name: string, payload: unknown = null) => host.__TAVOLET_IPC__?.event(name, payload);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { emit, become, settle, received, loads: () => loads };
}

describe('a window that waits hidden loads its page when first needed', () => {
  it.each<[View, DocumentVisibilityState]>([
    ['pet', 'hidden'],
    ['capture', 'hidden'],
    ['pin', 'visible'],
    ['workbench', 'visible'],
  ])('%s in a %s window loads at once', async (view, state) => {
    const page = fakePage(view, state);
    await page.settle();
    expect(page.loads()).toBe(1);
  });

  it('waits through other events and loads on the first show, once', async () => {
    const page = fakePage('voice-overlay');
    page.emit('settings://changed', { theme: 'dark' });
    await page.settle();
    expect(page.loads()).toBe(0);
    page.become('visible');
    page.become('hidden');
    page.become('visible');
    await page.settle();
    expect(page.loads()).toBe(1);
    // Events before the code was there are not handed on: the page asks for its state when built.
    expect(page.received).toEqual([]);
  });

  it.each<[View, string]>([
    ['capture-result', 'capture://result'],
    ['health-reminder', 'health://reminder'],
    ['workbench', 'updater://required'],
  ])('%s loads on %s while hidden and gets it and every later event, in order', async (view, event) => {
    const page = fakePage(view);
    page.emit('capture://result-not-mine', 1);
    page.emit(event, { revision: 1 });
    // While the code is on its way.
    page.emit('other://event', 2);
    page.emit(event, { revision: 2 });
    await page.settle();
    expect(page.loads()).toBe(1);
    page.emit(event, { revision: 3 });
    expect(page.received).toEqual([
      [event, { revision: 1 }],
      ['other://event', 2],
      [event, { revision: 2 }],
      [event, { revision: 3 }],
    ]);
    page.become('visible');
    await page.settle();
    expect(page.loads()).toBe(1);
  });
});
