// Accelerator texts composed from real key presses, in the normal form the native side stores: the held
// modifiers in the order Ctrl, Alt, Shift, Super, then one supported key; or "AltRight" for the right Alt key
// pressed alone.

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const NAMED_KEYS = new Set([
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'ArrowUp',
  'Backspace',
  'Delete',
  'End',
  'Home',
  'Insert',
  'PageDown',
  'PageUp',
  'Space',
]);

// The key part of an accelerator for a physical key, or null for keys that never form one.
export function acceleratorKey(code: string): string | null {
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  match = /^F([0-9]{1,2})$/.exec(code);
  if (match) {
    const number = Number(match[1]);
    return number >= 1 && number <= 24 ? `F${number}` : null;
  }
  return NAMED_KEYS.has(code) ? code : null;
}

export type Composed =
  | { kind: 'accelerator'; accelerator: string }
  | { kind: 'cancel' } // Escape
  // A modifier alone, or a key that forms nothing: keep listening. `refused` says why a key the user meant
  // as the shortcut was not taken: pressed without a modifier, or a key no shortcut can use.
  | { kind: 'wait'; refused?: 'modifier_missing' | 'key_unsupported' };

const MODIFIER_CODES = /^(Control|Shift|Alt|Meta|OS)(Left|Right)?$|^(CapsLock|NumLock|ScrollLock|Fn)$/;

export function composeAccelerator(press: KeyPress): Composed {
  if (press.code === 'Escape') return { kind: 'cancel' };
  if (press.code === 'AltRight') {
    // Alone: no other modifier held (its own press sets altKey).
    if (!press.ctrlKey && !press.shiftKey && !press.metaKey) return { kind: 'accelerator', accelerator: 'AltRight' };
    return { kind: 'wait' };
  }
  const key = acceleratorKey(press.code);
  if (!key) return MODIFIER_CODES.test(press.code) ? { kind: 'wait' } : { kind: 'wait', refused: 'key_unsupported' };
  const modifiers: string[] = [];
  if (press.ctrlKey) modifiers.push('Ctrl');
  if (press.altKey) modifiers.push('Alt');
  if (press.shiftKey) modifiers.push('Shift');
  if (press.metaKey) modifiers.push('Super');
  if (modifiers.length === 0) return { kind: 'wait', refused: 'modifier_missing' };
  return { kind: 'accelerator', accelerator: [...modifiers, key].join('+') };
}

// How an accelerator reads on the page.
export function displayAccelerator(accelerator: string): string {
  if (accelerator === 'AltRight') return '右 Alt';
  return accelerator
    .split('+')
    .map((part) => (part.startsWith('Arrow') ? { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' }[part] ?? part : part))
    .join(' + ');
}
