// The user's own order of the items of each category, for one kind of item: the stored orders applied to
// the rows the page shows, and a move that saves the category's new order. Only ids an order may hold are
// saved; the others (the browsers, the built-in web tools) stay after the ordered items in their own order.
// When the order changed elsewhere or the list changed under it, the stored orders are read again and
// applied, and the page says so.
import type { JSX } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import type { Problem } from '../ui';
import { getOrders, saveOrder, type ManualOrder, type OrderKind } from './api';
import { desktopProblem } from './messages';

const BUILTIN_WEB_TOOLS = new Set(['chatgpt', 'claude', 'deepseek', 'kimi', 'doubao', 'gemini', 'perplexity', 'notebooklm']);

export function isOrderable(kind: OrderKind, id: string): boolean {
  if (id.startsWith('browser:')) return false;
  return kind === 'app' || !BUILTIN_WEB_TOOLS.has(id);
}

// The ids in the stored order first (those still shown), then the other orderable ids, then the rest.
export function arrangeIds(kind: OrderKind, ids: string[], stored: string[] | undefined): string[] {
  const shown = new Set(ids);
  const first = (stored ?? []).filter((id) => shown.has(id) && isOrderable(kind, id));
  const placed = new Set(first);
  const rest = ids.filter((id) => !placed.has(id) && isOrderable(kind, id));
  const last = ids.filter((id) => !isOrderable(kind, id));
  return [...first, ...rest, ...last];
}

// `ids` with `moved` placed where `target` stands.
export function moveId(ids: string[], moved: string, target: string): string[] {
  if (moved === target) return ids;
  const without = ids.filter((id) => id !== moved);
  const at = without.indexOf(target);
  const from = ids.indexOf(moved);
  const to = ids.indexOf(target);
  without.splice(from < to ? at + 1 : at, 0, moved);
  return without;
}

const RELOAD_CODES = ['navigation_order_conflict', 'navigation_order_changed'];

export function useManualOrder(generation: number | null, kind: OrderKind) {
  const [orders, setOrders] = useState<Map<string, ManualOrder>>(new Map());
  const [problem, setProblem] = useState<Problem | null>(null);
  const latest = useRef(orders);
  latest.current = orders;

  // A read that fails leaves the rows in their own order, which is all the page loses: it is logged, and a
  // drag then says in words what the save answers.
  const reload = useCallback(() => {
    if (generation === null) return Promise.resolve();
    return getOrders(generation).then(
      (list) => setOrders(new Map(list.filter((order) => order.kind === kind).map((order) => [order.category, order]))),
      logFailure('reading the manual orders'),
    );
  }, [generation, kind]);
  useEffect(() => {
    void reload();
  }, [reload]);

  const arrange = useCallback((category: string, ids: string[]) => arrangeIds(kind, ids, orders.get(category)?.ids), [orders, kind]);

  // Moves `moved` to where `target` stands among the category's shown ids, and saves the result.
  const move = useCallback(
    async (category: string, shownIds: string[], moved: string, target: string) => {
      if (generation === null || !isOrderable(kind, moved) || !isOrderable(kind, target)) return;
      // A row dropped on another category's row stays where it is: an order holds one category's items.
      if (!shownIds.includes(moved) || !shownIds.includes(target)) return;
      const stored = latest.current.get(category);
      const next = moveId(arrangeIds(kind, shownIds, stored?.ids), moved, target).filter((id) => isOrderable(kind, id));
      // Shown at once; the answer confirms it or the stored orders come back.
      setOrders(new Map(latest.current).set(category, { kind, category, ids: next, revision: stored?.revision ?? 0 }));
      try {
        const saved = await saveOrder(generation, { kind, category, ids: next, revision: stored?.revision ?? 0 });
        setOrders(new Map(latest.current).set(category, saved));
        setProblem(null);
      } catch (error: unknown) {
        const code = errorCode(error);
        setProblem(desktopProblem(code));
        if (RELOAD_CODES.includes(code)) await reload();
        else if (stored) setOrders(new Map(latest.current).set(category, stored));
        else {
          const without = new Map(latest.current);
          without.delete(category);
          setOrders(without);
        }
      }
    },
    [generation, kind, reload],
  );
  return { arrange, move, problem, reload: () => void reload() };
}

export type ManualOrdering = ReturnType<typeof useManualOrder>;

// The drag handlers of a page's orderable rows: a row dropped on another calls `onMove(moved, target)`.
// The drag carries the row's id as its data: WebKitGTK fires no drop for a drag without data, and a
// person's drag there would end without a word. Only a drag that started on one of these rows is taken;
// text dragged in from elsewhere is not a move. While a row is carried it is marked grabbed, and the row
// under it, where it would land, is marked as the drop's place (for the eye and for a screen reader).
export function useRowDrag() {
  const dragged = useRef<string | null>(null);
  const [carried, setCarried] = useState<string | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const end = useCallback(() => {
    dragged.current = null;
    setCarried(null);
    setOver(null);
  }, []);
  return useCallback(
    (id: string, onMove: (moved: string, target: string) => void): JSX.HTMLAttributes<HTMLLIElement> => {
      const accept = (event: JSX.TargetedDragEvent<HTMLLIElement>) => {
        if (dragged.current === null) return;
        event.preventDefault();
        if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
        setOver(id === dragged.current ? null : id);
      };
      return {
      draggable: true,
      'aria-grabbed': carried === id ? 'true' : 'false',
      'aria-dropeffect': over === id ? 'move' : undefined,
      onDragStart: (event) => {
        dragged.current = id;
        setCarried(id);
        if (event.dataTransfer) {
          event.dataTransfer.setData('text/plain', id);
          event.dataTransfer.effectAllowed = 'move';
        }
      },
      // Entering a row and moving over it both accept the drag there (a page's drop target cancels both);
      // an engine may send no further move while the pointer rests.
      onDragEnter: accept,
      onDragOver: accept,
      onDragLeave: (event) => {
        // Leaving for one of its own parts is no leave.
        const into = event.relatedTarget;
        if (into instanceof Node && (event.currentTarget as Node).contains(into)) return;
        setOver((now) => (now === id ? null : now));
      },
      onDrop: (event) => {
        const moved = dragged.current;
        end();
        if (moved === null) return;
        event.preventDefault();
        onMove(moved, id);
      },
      onDragEnd: end,
      };
    },
    [carried, over, end],
  );
}
