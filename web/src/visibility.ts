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
