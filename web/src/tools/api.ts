// The tools page's list calls: the tool list (decoded strictly: a record with a missing, extra or ill-typed
// key is a fault of the native side and shown as one), launching, favourites, selection, relinking, the
// first-run choice of tools, and the events that ask the page to read the list again. (A tool's icon is
// asked for in tool-icon/api.ts, by the rows of this page and of the navigation catalogue.)
import { BridgeError, invoke, listen } from '../bridge';

export const TOOL_LIST_INVALID = 'tool_list_invalid';

export type ToolStatus = 'web' | 'installed' | 'missing_path' | 'not_installed';

export interface LauncherTool {
  id: string;
  name: string;
  aliases: string[];
  keywords: string[];
  category: string;
  kind: 'web' | 'app';
  available: boolean;
  favorite: boolean;
  recentRank: number | null;
  custom: boolean;
  selected: boolean;
  relinkable: boolean;
  status: ToolStatus;
  detectionSource: 'linked' | 'system' | null;
  iconHost?: string;
}

export interface OnboardingState {
  completed: boolean;
  selectedToolIds: string[];
}

const KEYS = ['id', 'name', 'aliases', 'keywords', 'category', 'kind', 'available', 'favorite', 'recentRank', 'custom', 'selected', 'relinkable', 'status', 'detectionSource', 'iconHost'];
const STATUSES = ['web', 'installed', 'missing_path', 'not_installed'];

const invalid = (): never => {
  throw new BridgeError(TOOL_LIST_INVALID);
};
const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const isTexts = (value: unknown): value is string[] => Array.isArray(value) && value.every((item) => typeof item === 'string');

function decodeTool(value: unknown): LauncherTool {
  if (!isObject(value)) return invalid();
  for (const key of Object.keys(value)) if (!KEYS.includes(key)) invalid();
  const v = value;
  const ok =
    typeof v.id === 'string' &&
    typeof v.name === 'string' &&
    isTexts(v.aliases) &&
    isTexts(v.keywords) &&
    typeof v.category === 'string' &&
    (v.kind === 'web' || v.kind === 'app') &&
    typeof v.available === 'boolean' &&
    typeof v.favorite === 'boolean' &&
    (v.recentRank === null || (Number.isInteger(v.recentRank) && (v.recentRank as number) >= 1)) &&
    typeof v.custom === 'boolean' &&
    typeof v.selected === 'boolean' &&
    typeof v.relinkable === 'boolean' &&
    STATUSES.includes(v.status as string) &&
    (v.detectionSource === null || v.detectionSource === 'linked' || v.detectionSource === 'system') &&
    (!('iconHost' in v) || typeof v.iconHost === 'string');
  if (!ok) return invalid();
  return v as unknown as LauncherTool;
}

export function decodeToolList(value: unknown): LauncherTool[] {
  if (!Array.isArray(value)) return invalid();
  return value.map(decodeTool);
}

export function decodeOnboarding(value: unknown): OnboardingState {
  if (!isObject(value) || Object.keys(value).some((key) => key !== 'completed' && key !== 'selectedToolIds')) return invalid();
  if (typeof value.completed !== 'boolean' || !isTexts(value.selectedToolIds)) return invalid();
  return { completed: value.completed, selectedToolIds: value.selectedToolIds };
}

const expectNull = (value: unknown) => {
  if (value !== null) invalid();
};
const expectBoolean = (value: unknown): boolean => (typeof value === 'boolean' ? value : invalid());

export const listTools = async (cacheOnly: boolean) => decodeToolList(await invoke<unknown>('list_tools', cacheOnly ? { cacheOnly: true } : {}));
export const launchTool = async (toolId: string) => expectNull(await invoke<unknown>('launch_tool', { toolId }));
export const setToolFavorite = async (toolId: string, favorite: boolean) => expectNull(await invoke<unknown>('set_tool_favorite', { toolId, favorite }));
export const setToolSelected = async (toolId: string, selected: boolean) => expectNull(await invoke<unknown>('set_tool_selected', { toolId, selected }));
// True when a path was saved, false when the user cancelled the dialog.
export const relinkDesktopTool = async (toolId: string) => expectBoolean(await invoke<unknown>('relink_desktop_tool', { toolId }));
export const getOnboardingState = async () => decodeOnboarding(await invoke<unknown>('get_launcher_onboarding_state'));
export const completeOnboarding = async (toolIds: string[]) => expectNull(await invoke<unknown>('complete_launcher_onboarding', { toolIds }));
export const openQuickAiWithDraft = (input: string) => invoke<null>('open_quick_ai_with_draft', { input });

// The events after which the list may have changed.
export const REFRESH_EVENTS = ['launcher-tools-refresh-requested', 'navigation://library-changed', 'navigation://identity-changed'] as const;
export const onListChanged = (handler: () => void) => {
  const stops = REFRESH_EVENTS.map((event) => listen(event, handler));
  return () => stops.forEach((stop) => stop());
};
