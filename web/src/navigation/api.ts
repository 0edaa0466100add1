// The catalogue's snapshot command and the events that make the tools page read it again, with a strict
// reading of the answer: a snapshot that does not have the shape the native side promises is refused here,
// so that the page never shows half of one.
import { BridgeError, invoke, listen } from '../bridge';

export interface NavigationEntry {
  id: string;
  name: string;
  url: string;
  note: string;
  cat: string;
}

export interface NavigationSnapshot {
  namespace: string;
  generation: number;
  signedIn: boolean;
  userId: number | null;
  entries: NavigationEntry[];
  categories: string[];
  total: number;
  revision: number;
  initialized: boolean;
  cleanupNotice: boolean;
  source: string;
}

// The page's own code for an answer it cannot read.
export const SNAPSHOT_UNREADABLE = 'navigation_snapshot_unreadable';

type Obj = Record<string, unknown>;

const isObject = (value: unknown): value is Obj => typeof value === 'object' && value !== null && !Array.isArray(value);
const isCount = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

function text(object: Obj, key: string): string {
  const value = object[key];
  if (typeof value !== 'string') throw new BridgeError(SNAPSHOT_UNREADABLE);
  return value;
}
function count(object: Obj, key: string): number {
  const value = object[key];
  if (!isCount(value)) throw new BridgeError(SNAPSHOT_UNREADABLE);
  return value;
}
function flag(object: Obj, key: string): boolean {
  const value = object[key];
  if (typeof value !== 'boolean') throw new BridgeError(SNAPSHOT_UNREADABLE);
  return value;
}

function readEntry(record: unknown): NavigationEntry {
  if (!isObject(record) || !isObject(record.entry) || !isCount(record.revision)) throw new BridgeError(SNAPSHOT_UNREADABLE);
  const entry = record.entry;
  return { id: text(entry, 'id'), name: text(entry, 'name'), url: text(entry, 'url'), note: text(entry, 'note'), cat: text(entry, 'cat') };
}

export function readSnapshot(value: unknown): NavigationSnapshot {
  if (!isObject(value) || !Array.isArray(value.records) || !Array.isArray(value.categories)) throw new BridgeError(SNAPSHOT_UNREADABLE);
  const userId = value.userId;
  if (userId !== null && !(typeof userId === 'number' && Number.isSafeInteger(userId))) throw new BridgeError(SNAPSHOT_UNREADABLE);
  const categories = value.categories.map((name) => {
    if (typeof name !== 'string') throw new BridgeError(SNAPSHOT_UNREADABLE);
    return name;
  });
  const entries = value.records.map(readEntry);
  const total = count(value, 'total');
  if (total !== entries.length) throw new BridgeError(SNAPSHOT_UNREADABLE);
  return {
    namespace: text(value, 'namespace'),
    generation: count(value, 'generation'),
    signedIn: flag(value, 'signedIn'),
    userId,
    entries,
    categories,
    total,
    revision: count(value, 'revision'),
    initialized: flag(value, 'initialized'),
    cleanupNotice: flag(value, 'cleanupNotice'),
    source: text(value, 'source'),
  };
}

// With cacheOnly the native side answers from the local copy without going to the network.
export const getSnapshot = (cacheOnly: boolean) =>
  invoke<unknown>('get_navigation_snapshot', cacheOnly ? { cacheOnly: true } : {}).then(readSnapshot);

// The events after which the tools page reads the catalogue again.
export const IDENTITY_CHANGED_EVENT = 'navigation://identity-changed';
export const REFRESH_EVENTS = ['launcher-tools-refresh-requested', 'navigation://library-changed', IDENTITY_CHANGED_EVENT] as const;
// The handler learns whether the user changed, whose catalogue the page must then stop showing.
export const onRefresh = (handler: (identityChanged: boolean) => void) => {
  const stops = REFRESH_EVENTS.map((event) => listen(event, () => handler(event === IDENTITY_CHANGED_EVENT)));
  return () => stops.forEach((stop) => stop());
};
