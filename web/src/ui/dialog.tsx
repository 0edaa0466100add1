// The kit's dialog: a question inside the page itself, in the workbench's own look, with the page's own
// words on its buttons. The web view's own confirm box shows the page's address as its title and
// English buttons, which is not how Tavolet speaks.
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useId, useRef, useState } from 'preact/hooks';
import './ui.css';

export interface ConfirmOptions {
  title: string;
  // A function is read at every drawing, for a text that follows a clock while the question stays open.
  text?: string | (() => string);
  confirmLabel: string;
  cancelLabel?: string;
  // "danger" marks an action that cannot be undone.
  tone?: 'primary' | 'danger';
}

// A modal dialog: focus moves into it and stays there, Escape cancels, and the page behind takes no clicks.
export function Dialog({
  open,
  title,
  onCancel,
  children,
  actions,
}: {
  open: boolean;
  title: string;
  onCancel: () => void;
  children?: ComponentChildren;
  actions: ComponentChildren;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  // Each dialog names itself: several may be in one page (the workbench's own and a section's).
  const titleId = useId();
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog
      ref={ref}
      class="ui-dialog"
      aria-labelledby={titleId}
      onCancel={(event) => {
        event.preventDefault();
        onCancel();
      }}
      // Escape belongs to the dialog: the page behind must not close as well.
      onKeyDown={(event) => {
        if (event.key === 'Escape') event.stopPropagation();
      }}
    >
      <h2 id={titleId} class="ui-dialog-title">
        {title}
      </h2>
      {children && <div class="ui-dialog-body">{children}</div>}
      <div class="ui-dialog-actions">{actions}</div>
    </dialog>
  );
}

// `ask` opens the dialog and resolves with the answer: true for the confirming button, false for the
// cancelling one, Escape, or another question asked over it. Render `dialog` once in the page.
export function useConfirm() {
  const [asked, setAsked] = useState<ConfirmOptions | null>(null);
  const resolver = useRef<((answer: boolean) => void) | null>(null);
  const answer = useCallback((value: boolean) => {
    resolver.current?.(value);
    resolver.current = null;
    setAsked(null);
  }, []);
  const ask = useCallback((options: ConfirmOptions) => {
    resolver.current?.(false);
    setAsked(options);
    return new Promise<boolean>((resolve) => (resolver.current = resolve));
  }, []);
  useEffect(() => () => resolver.current?.(false), []);
  const dialog = (
    <Dialog
      open={asked !== null}
      title={asked?.title ?? ''}
      onCancel={() => answer(false)}
      actions={
        <>
          {/* What cannot be undone is not one Enter away: the focus starts on the cancelling button then. */}
          <button type="button" class="ui-button ui-button-normal" onClick={() => answer(false)} autoFocus={asked?.tone === 'danger'}>
            {asked?.cancelLabel ?? '取消'}
          </button>
          <button
            type="button"
            class={`ui-button ui-button-${asked?.tone ?? 'primary'}`}
            onClick={() => answer(true)}
            autoFocus={asked?.tone !== 'danger'}
          >
            {asked?.confirmLabel}
          </button>
        </>
      }
    >
      {asked?.text && <p>{typeof asked.text === 'function' ? asked.text() : asked.text}</p>}
    </Dialog>
  );
  return { ask, dialog };
}
