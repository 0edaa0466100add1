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

// The catalogue's change and query commands, besides the snapshot: the default sites, the market, the
// user's own entries and categories. Every change carries the generation and revision of the snapshot it was
// made on, and an operation id that is kept while the same change is repeated, so that a repeat is applied
// at most once.

export const RECENT_CATEGORY = '最近使用';
export const PAGE_UNREADABLE = 'navigation_page_unreadable';

export interface NavigationDraft {
  name: string;
  url: string;
  note: string;
  cat: string;
}

export interface NavigationListing {
  entries: NavigationEntry[];
  categories: string[];
  revision: number;
  source: string;
}

const isText = (value: unknown): value is string => typeof value === 'string';

function readListing(value: unknown): NavigationListing {
  if (!isObject(value) || !Array.isArray(value.records) || !Array.isArray(value.categories) || !value.categories.every(isText))
    throw new BridgeError(PAGE_UNREADABLE);
  const entries = value.records.map((record: unknown) => {
    const entry = isObject(record) ? record.entry : null;
    if (!isObject(entry) || ![entry.id, entry.name, entry.url, entry.note, entry.cat].every(isText)) throw new BridgeError(PAGE_UNREADABLE);
    return { id: entry.id, name: entry.name, url: entry.url, note: entry.note, cat: entry.cat } as NavigationEntry;
  });
  return { entries, categories: value.categories, revision: typeof value.revision === 'number' ? value.revision : 0, source: isText(value.source) ? value.source : '' };
}

// The default catalogue's one page: from the database alone, or refreshed from the service.
export const getDefaults = (generation: number, mode: 'cacheOnly' | 'refresh') =>
  invoke<unknown>('get_navigation_market', {
    query: '',
    cat: RECENT_CATEGORY,
    page: 1,
    pageSize: 100,
    generation,
    defaults: true,
    ...(mode === 'cacheOnly' ? { cacheOnly: true } : { refresh: true }),
  }).then(readListing);

// The whole market at once.
export const getMarket = (generation: number) =>
  invoke<unknown>('get_navigation_market', { query: '', cat: '', page: 1, pageSize: 100, generation, complete: true }).then(readListing);

const base = (snapshot: NavigationSnapshot) => ({ generation: snapshot.generation });
const change = (snapshot: NavigationSnapshot, operationId: string) => ({ ...base(snapshot), operationId, expectedRevision: snapshot.revision });

export const initializeCatalogue = (snapshot: NavigationSnapshot, operationId: string) =>
  invoke<unknown>('initialize_navigation', { ...base(snapshot), operationId });
export const addMarketEntry = (snapshot: NavigationSnapshot, entryId: string, operationId: string) =>
  invoke<unknown>('add_market_navigation', { ...change(snapshot, operationId), entryId });
export const updateEntry = (snapshot: NavigationSnapshot, entryId: string, draft: NavigationDraft, operationId: string) =>
  invoke<unknown>('update_navigation_entry', { ...change(snapshot, operationId), entryId, draft });
export const deleteEntry = (snapshot: NavigationSnapshot, entryId: string, operationId: string) =>
  invoke<unknown>('delete_navigation_entry', { ...change(snapshot, operationId), entryId });
export const ackCleanup = (snapshot: NavigationSnapshot) => invoke<unknown>('ack_navigation_cleanup', base(snapshot));
export const createCategory = (snapshot: NavigationSnapshot, name: string) =>
  invoke<unknown>('create_navigation_category', { ...base(snapshot), name, expectedRevision: snapshot.revision });

export const getCategories = (snapshot: NavigationSnapshot) =>
  invoke<unknown>('get_navigation_categories', base(snapshot)).then((value) => {
    if (!isObject(value) || !Array.isArray(value.categories)) throw new BridgeError(PAGE_UNREADABLE);
    return value.categories.filter(isText);
  });

// Whether an added market entry was already among the user's sites.
export const wasSkipped = (answer: unknown) => isObject(answer) && answer.imported === 0 && answer.skipped === 1;

// The code of a refusal; a service error text {"code","details"} gives its member.
function navigationCode(text: string): string {
  if (!text.startsWith('{')) return text;
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) && isText(parsed.code) ? parsed.code : text;
  } catch {
    return text;
  }
}

// The service stored the change; only the local copy is behind.
export const SAVED_CODES = ['navigation_cloud_saved_sync_failed', 'navigation_cloud_saved_cache_failed'];
export const isSaved = (code: string) => SAVED_CODES.includes(navigationCode(code));
export const isConflict = (code: string) => navigationCode(code) === 'navigation_revision_conflict';

// One id per change: the same change asked again (after a failure) keeps its id, any other gets a new one.
export class OperationIds {
  private key = '';
  private id = '';
  for(change: unknown): string {
    const key = JSON.stringify(change);
    if (key !== this.key || !this.id) {
      this.key = key;
      this.id = crypto.randomUUID();
    }
    return this.id;
  }
  // After a success the next change, even an equal one, is a new change.
  done() {
    this.key = '';
    this.id = '';
  }
}

// Which of these addresses the market already has.
export const checkUrls = (snapshot: NavigationSnapshot, urls: string[]) =>
  invoke<unknown>('check_navigation_urls', { ...base(snapshot), urls }).then((value) =>
    isObject(value) && Array.isArray(value.duplicates)
      ? value.duplicates.filter((item): item is { url: string } => isObject(item) && isText(item.url)).map((item) => item.url)
      : [],
  );
export const importEntries = (snapshot: NavigationSnapshot, entries: NavigationDraft[], confirmedSystemUrls: string[], operationId: string) =>
  invoke<unknown>('import_navigation_entries', { ...change(snapshot, operationId), entries, confirmedSystemUrls });

// The market addresses that a refused import still needs confirmed, when that is why it was refused.
export function confirmationUrls(code: string): string[] | null {
  if (navigationCode(code) !== 'navigation_system_confirmation_required') return null;
  try {
    const parsed: unknown = JSON.parse(code);
    const urls = isObject(parsed) && isObject(parsed.details) ? parsed.details.urls : null;
    return Array.isArray(urls) ? urls.filter(isText) : [];
  } catch {
    return [];
  }
}

// The names of the sites an import skipped because the user already had them.
export const skippedNames = (answer: unknown): string[] =>
  isObject(answer) && Array.isArray(answer.reasons)
    ? answer.reasons.filter((r): r is { existingName: string } => isObject(r) && isText(r.existingName)).map((r) => r.existingName)
    : [];

// The guest merge: after signing in, whether the question "merge the sites this computer had?" is due, the
// user's answer carried out block by block, and the progress of the blocks. A merge that broke off keeps its
// operation id in the status until it has finished, so that sending it again continues it.

export interface MergeStatus {
  required: boolean;
  guestCount: number;
  // The programs the guest added and the tools it chose, starred or used: a merge copies them on this computer.
  guestPrograms: number;
  guestTools: number;
  guestRevision: number;
  operationId: string | null;
  decision: 'merge' | 'skip' | null;
}

export function readMergeStatus(value: unknown): MergeStatus {
  if (!isObject(value) || typeof value.required !== 'boolean') throw new BridgeError(PAGE_UNREADABLE);
  const decision = value.decision === 'merge' || value.decision === 'skip' ? value.decision : null;
  return {
    required: value.required,
    guestCount: isCount(value.guestCount) ? value.guestCount : 0,
    guestPrograms: isCount(value.guestPrograms) ? value.guestPrograms : 0,
    guestTools: isCount(value.guestTools) ? value.guestTools : 0,
    guestRevision: isCount(value.guestRevision) ? value.guestRevision : 0,
    operationId: isText(value.operationId) ? value.operationId : null,
    decision,
  };
}

export const getMergeStatus = (snapshot: NavigationSnapshot) =>
  invoke<unknown>('get_navigation_merge_status', base(snapshot)).then(readMergeStatus);
export const mergeGuest = (snapshot: NavigationSnapshot, operationId: string, guestRevision: number, decision: 'merge' | 'skip') =>
  invoke<unknown>('merge_guest_navigation', { ...base(snapshot), operationId, guestRevision, decision });

export const MERGE_PROGRESS_EVENT = 'navigation://merge-progress';
export interface MergeProgress {
  namespace: string;
  generation: number;
  imported: number;
  skipped: number;
  completedBlocks: number;
}
export const onMergeProgress = (handler: (progress: MergeProgress) => void) =>
  listen<unknown>(MERGE_PROGRESS_EVENT, (payload) => {
    if (isObject(payload) && isText(payload.namespace) && isCount(payload.generation) && isCount(payload.completedBlocks))
      handler({
        namespace: payload.namespace,
        generation: payload.generation,
        imported: isCount(payload.imported) ? payload.imported : 0,
        skipped: isCount(payload.skipped) ? payload.skipped : 0,
        completedBlocks: payload.completedBlocks,
      });
  });

// The native side sends the guest's sites in blocks of this many.
export const MERGE_BLOCK = 500;
export const isMergePartial = (code: string) => navigationCode(code) === 'navigation_merge_partial';

// A pasted list of sites: one a line, its address (with or without "https://") and, before or after it, its
// name; a line without a name is named by its host. Blank lines are left out; a line without an address is
// given back as it stands, for the user to mend.
export const IMPORT_PART = 500;
export function parseSiteList(text: string, cat: string): { drafts: NavigationDraft[]; unreadable: string[] } {
  const drafts: NavigationDraft[] = [];
  const unreadable: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const words = line.split(/[\s,，|]+/).filter(Boolean);
    const at = words.findIndex((word) => /^https?:\/\//i.test(word));
    const index = at >= 0 ? at : words.findIndex((word) => /^[\w-]+(\.[\w-]+)+(\/\S*)?$/.test(word));
    if (index < 0) {
      unreadable.push(line);
      continue;
    }
    const url = /^https?:\/\//i.test(words[index]) ? words[index] : `https://${words[index]}`;
    const name = words.filter((_, i) => i !== index).join(' ');
    drafts.push({ name: name || host(url), url, note: '', cat });
  }
  return { drafts, unreadable };
}
function host(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}
// Parts of at most `size`, in order.
export const parts = <T>(items: T[], size: number): T[][] =>
  Array.from({ length: Math.ceil(items.length / size) }, (_, i) => items.slice(i * size, (i + 1) * size));
