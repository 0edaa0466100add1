import { describe, expect, it } from 'vitest';
import { viewForLabel, windowLabel } from '../src/label';

describe('the view follows the window label', () => {
  it.each([
    ['pet', 'pet'],
    ['launcher', 'workbench'],
    ['capture-result', 'capture-result'],
    ['capture-warm-0', 'capture'],
    ['capture-5f1c-1', 'capture'],
    ['capture-', 'unknown'],
    ['pin-42', 'pin'],
    ['pin-', 'unknown'],
    ['toString', 'unknown'],
    ['Pet', 'unknown'],
    ['', 'unknown'],
  ])('%s shows %s', (label, view) => {
    expect(viewForLabel(label)).toBe(view);
  });

  it('reads the label from the address the page was loaded with', () => {
    expect(windowLabel('?label=voice-overlay')).toBe('voice-overlay');
    expect(windowLabel('?other=1')).toBe('');
  });
});
