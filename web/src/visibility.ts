import type { View } from './label';

// The views whose windows wait hidden from start-up, often all day, and whose pages ask for their state when
// they are built: their code, frame and page come when the window is first shown (each page built hidden
// costs the web process memory all day). The others are built at once: the pet is shown at once, the
// reminder card answers the first notice before its window is shown, and the capture's windows are built
// as the capture expects them.
const BUILT_WHEN_SHOWN: ReadonlySet<View> = new Set<View>([
  'workbench',
  'voice-overlay',
  'scroll-control',
]);

export function builtWhenFirstShown(view: View): boolean {
  return BUILT_WHEN_SHOWN.has(view);
}

// Runs `build` once the page is first visible: at once when it is, else when its window is first shown
// (a web view in a window that was never mapped reports itself hidden).
export function whenFirstShown(build: () => void, doc: Document = document): void {
  if (doc.visibilityState === 'visible') {
    build();
    return;
  }
  const onChange = () => {
    if (doc.visibilityState !== 'visible') return;
    doc.removeEventListener('visibilitychange', onChange);
    build();
  };
  doc.addEventListener('visibilitychange', onChange);
}
