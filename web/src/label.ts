// The window label comes from the address the native side loaded the page with ("?label=pet"). It only
// chooses the view: the native side never trusts a label that a page states.

export type View =
  | 'pet'
  | 'workbench'
  | 'voice-overlay'
  | 'capture-result'
  | 'health-reminder'
  | 'conversion-donut'
  | 'scroll-control'
  | 'capture'
  | 'pin'
  | 'unknown';

const FIXED: Record<string, View> = {
  pet: 'pet',
  launcher: 'workbench',
  'voice-overlay': 'voice-overlay',
  'capture-result': 'capture-result',
  'health-reminder': 'health-reminder',
  'conversion-donut': 'conversion-donut',
  'scroll-control': 'scroll-control',
};

export function windowLabel(search: string = location.search): string {
  return new URLSearchParams(search).get('label') ?? '';
}

export function viewForLabel(label: string): View {
  const fixed = Object.prototype.hasOwnProperty.call(FIXED, label) ? FIXED[label] : undefined;
  if (fixed) return fixed;
  // "capture-result" is fixed above; every other "capture-" window is an overlay or a pool window.
  if (label.startsWith('capture-') && label.length > 'capture-'.length) return 'capture';
  if (label.startsWith('pin-') && label.length > 'pin-'.length) return 'pin';
  return 'unknown';
}
