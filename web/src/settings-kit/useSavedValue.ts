// A stored setting the page edits: a change shows at once and is saved, one save at a time. Changes made
// while a save is on its way are merged into the value wanted and sent when it answers, so a quick run of
// clicks ends stored as the user left it, whatever order the native side would have answered them in; an
// answer shows only when no newer change waits. A refused save puts back what is stored. Until the stored
// value is read (or its read failed) `ready` is false: a change built on the defaults would store them over
// the user's values.
import { useEffect, useRef, useState } from 'preact/hooks';

export interface SavedValue<T> {
  value: T;
  ready: boolean;
  // `next` is the new value, or a change of the newest value wanted (not of the one last shown).
  save: (next: T | ((wanted: T) => T)) => void;
  // Shown, not saved (a slider being dragged); the next save starts from what is wanted, not from this.
  preview: (value: T) => void;
}

export function useSavedValue<T>({
  initial,
  read,
  write,
  show,
  onSaved,
  onReadFailure,
  onWriteFailure,
}: {
  initial: T;
  read: () => Promise<T>;
  write: (value: T) => Promise<T>;
  // Called with every value put on the page (the appearance applies it to the whole workbench).
  show?: (value: T) => void;
  onSaved?: (value: T) => void;
  onReadFailure: (error: unknown) => void;
  onWriteFailure: (error: unknown) => void;
}): SavedValue<T> {
  // The callbacks of the newest render, for answers that come after it.
  const on = useRef({ show, onSaved, onReadFailure, onWriteFailure });
  on.current = { show, onSaved, onReadFailure, onWriteFailure };
  const [value, setValue] = useState<T>(initial);
  const [ready, setReady] = useState(false);
  const stored = useRef<T>(initial);
  const wanted = useRef<T>(initial);
  const sending = useRef(false);
  const display = (next: T) => {
    setValue(next);
    on.current.show?.(next);
  };

  useEffect(() => {
    read()
      .then((answer) => {
        stored.current = answer;
        wanted.current = answer;
        display(answer);
      })
      .catch((error: unknown) => on.current.onReadFailure(error))
      .finally(() => setReady(true));
  }, []);

  const send = () => {
    sending.current = true;
    const sent = wanted.current;
    write(sent).then(
      (answer) => {
        stored.current = answer;
        sending.current = false;
        if (wanted.current !== sent) return send();
        wanted.current = answer;
        display(answer);
        on.current.onSaved?.(answer);
      },
      (error: unknown) => {
        sending.current = false;
        // The changes waiting behind the refused one are dropped with it: the page shows what is stored
        // and why, and the user starts again from there.
        wanted.current = stored.current;
        display(stored.current);
        on.current.onWriteFailure(error);
      },
    );
  };
  const save = (next: T | ((wanted: T) => T)) => {
    wanted.current = typeof next === 'function' ? (next as (wanted: T) => T)(wanted.current) : next;
    display(wanted.current);
    if (!sending.current) send();
  };
  return { value, ready, save, preview: display };
}
