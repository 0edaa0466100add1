// The catalogue's change and query commands, besides the snapshot: the default sites, the market, the
// user's own entries and categories. Every change carries the generation and revision of the snapshot it was
// made on, and an operation id that is kept while the same change is repeated, so that a repeat is applied
// at most once.
import { BridgeError, invoke } from '../bridge';
import type { NavigationEntry, NavigationSnapshot } from './api';
import { navigationCode } from './messages';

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

type Obj = Record<string, unknown>;
const isObject = (value: unknown): value is Obj => typeof value === 'object' && value !== null && !Array.isArray(value);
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
