// A document whose visibility the test sets, as a web view reports it while its window is mapped or not.
export function fakeDocument(state: DocumentVisibilityState) {
  const handlers = new Set<() => void>();
  const doc = {
    visibilityState: state,
    addEventListener: (_: string, handler: () => void) => handlers.add(handler),
    removeEventListener: (_: string, handler: () => void) => handlers.delete(handler),
  };
  const become = (next: DocumentVisibilityState) => {
    doc.visibilityState = next;
    [...handlers].forEach((handler) => handler());
  };
  return { doc: doc as unknown as Document, become, listening: () => handlers.size };
}
