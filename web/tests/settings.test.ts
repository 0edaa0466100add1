import { describe, expect, it } from 'vitest';
import { composeAccelerator, displayAccelerator, type KeyPress } from '../src/settings/accelerator';
import { engineNote } from '../src/capture/ocr/messages';
import { appearanceProperties, DEFAULT_APPEARANCE } from '../src/settings/appearance';
import { problemFor, shortcutProblemFor } from '../src/settings/messages';

const press = (code: string, held: string = ''): KeyPress => ({
  code,
  ctrlKey: held.includes('c'),
  altKey: held.includes('a'),
  shiftKey: held.includes('s'),
  metaKey: held.includes('m'),
});

describe('a key press composes an accelerator in its normal form', () => {
  it.each([
    [press('KeyA', 'cs'), 'Ctrl+Shift+A'],
    [press('KeyQ', 'a'), 'Alt+Q'],
    [press('KeyK', 'msac'), 'Ctrl+Alt+Shift+Super+K'],
    [press('Digit7', 'c'), 'Ctrl+7'],
    [press('F12', 'ca'), 'Ctrl+Alt+F12'],
    [press('F24', 's'), 'Shift+F24'],
    [press('ArrowUp', 's'), 'Shift+ArrowUp'],
    [press('Space', 'm'), 'Super+Space'],
    [press('PageDown', 'c'), 'Ctrl+PageDown'],
    [press('AltRight', 'a'), 'AltRight'],
  ])('%o gives %s', (key, accelerator) => {
    expect(composeAccelerator(key)).toEqual({ kind: 'accelerator', accelerator });
  });

  it.each([
    ['a modifier alone', press('ControlLeft', 'c'), undefined],
    ['Shift alone', press('ShiftRight', 's'), undefined],
    ['right Alt with Ctrl held', press('AltRight', 'ca'), undefined],
    ['a key without a modifier', press('KeyA'), 'modifier_missing'],
    ['a function key without a modifier', press('F5'), 'modifier_missing'],
    ['a key the page does not offer', press('Tab', 'c'), 'key_unsupported'],
    ['F25', press('F25', 'c'), 'key_unsupported'],
    ['the numeric keypad', press('Numpad1', 'c'), 'key_unsupported'],
  ])('%s keeps the recording waiting, saying why a key was not taken', (_, key, refused) => {
    expect(composeAccelerator(key)).toEqual(refused ? { kind: 'wait', refused } : { kind: 'wait' });
  });

  it('Escape cancels, with or without modifiers', () => {
    expect(composeAccelerator(press('Escape'))).toEqual({ kind: 'cancel' });
    expect(composeAccelerator(press('Escape', 'c'))).toEqual({ kind: 'cancel' });
  });
});

describe('the words name what this desktop has', () => {
  it('shows the Super key as Super and the fallback recogniser as the system one', () => {
    expect(displayAccelerator('Ctrl+Super+ArrowUp')).toBe('Ctrl + Super + ↑');
    expect(engineNote({ engine: 'windows', fallbackReason: 'local_ocr_models_missing' })).toBe('本地模型未就绪，已使用系统识别');
    expect(engineNote({ engine: 'windows', fallbackReason: null })).toBe('系统识别');
    expect(engineNote({ engine: 'paddle_v5', fallbackReason: null })).toBe('本地高精度识别');
  });
});

describe('the appearance becomes root properties', () => {
  it('maps every field, and the system theme follows the desktop', () => {
    const applied = appearanceProperties(
      { theme: 'system', opacity: 50, scale: 150, cornerStyle: 'large', reduceMotion: true },
      true,
    );
    expect(applied.theme).toBe('dark');
    expect(applied.reduceMotion).toBe('true');
    expect(applied.properties).toEqual({
      '--workbench-opacity': '0.5',
      '--workbench-scale': '1.5',
      '--text-compensation': '1',
      '--radius': '26px',
    });
    expect(applied.compactTabs).toBe('true');
    const small = appearanceProperties({ ...DEFAULT_APPEARANCE, scale: 75 }, false);
    expect(Number(small.properties['--text-compensation']) * 0.75).toBeCloseTo(1);
    expect(small.compactTabs).toBe('false');
    expect(appearanceProperties({ ...DEFAULT_APPEARANCE, theme: 'system' }, false).theme).toBe('light');
    expect(appearanceProperties({ ...DEFAULT_APPEARANCE, theme: 'dark' }, false).theme).toBe('dark');
  });
});

describe('error codes become sentences', () => {
  it('names conflicts and missing parts of a shortcut, and keeps the old one for the rest', () => {
    expect(shortcutProblemFor('shortcut_conflict').text).toContain('占用');
    for (const code of ['shortcut_modifier_required', 'shortcut_key_required'])
      expect(shortcutProblemFor(code)).toEqual({ text: expect.stringContaining('至少一个') });
    for (const code of ['shortcut_key_reserved', 'shortcut_storage_write_failed', 'settings_focus_required'])
      expect(shortcutProblemFor(code)).toEqual({ text: expect.stringContaining('原来的快捷键仍然有效'), code });
  });

  it('shows an unknown code in small print beside a general sentence', () => {
    expect(problemFor('clipboard_busy').code).toBeUndefined();
    expect(problemFor('trial_ledger_lock_failed')).toEqual({ text: expect.any(String), code: 'trial_ledger_lock_failed' });
  });
});
