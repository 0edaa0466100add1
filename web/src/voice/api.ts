// Voice input's settings, speech provider profiles, hotwords and history: the commands and the shapes of
// their answers. A profile's key goes to the native side only; no answer ever carries it back.
import { invoke, listen } from '../bridge';

export type EngineMode = 'account' | 'local' | 'cloud' | 'self_hosted';
export type OutputMode = 'direct' | 'preview';
export type PolishingMode = 'faithful' | 'organize' | 'concise' | 'translate' | 'custom';

export interface VoiceSettings {
  engineMode: EngineMode;
  outputMode: OutputMode;
  polishingMode: PolishingMode;
  contextEnabled: boolean;
  selectedTextEditingEnabled: boolean;
  keepSuccessAudio: boolean;
  retentionDays: number;
  retentionMaxBytes: number;
}

export type ProviderId =
  | 'doubao'
  | 'qwen'
  | 'openai'
  | 'gemini'
  | 'openrouter'
  | 'mimo'
  | 'groq'
  | 'openai_compatible'
  | 'self_hosted';

export interface ProviderProfile {
  profileId: number;
  providerId: ProviderId;
  endpoint: string;
  model: string;
  credentialConfigured: boolean;
}

export interface ProfileInput {
  profileId: number | null;
  providerId: ProviderId;
  endpoint: string;
  model: string;
  // Empty: keep the stored key (while provider and endpoint stay the same).
  credential: string;
}

export type HotwordSupport = 'supported' | 'conditional' | 'unsupported' | 'account_unsupported' | 'not_configured';

export interface Hotword {
  id: number;
  word: string;
  enabled: boolean;
}

export interface HotwordList {
  items: Hotword[];
  support: HotwordSupport;
  enabledCount: number;
  hintCount: number;
}

export type Outcome = 'completed' | 'cancelled' | 'failed';

export interface HistoryItem {
  id: number;
  text: string;
  outcome: Outcome | null;
  errorCode: string | null;
  hasPolished: boolean;
  createdAtMs: number;
  finishedAtMs: number | null;
}

// An entry of the first page (the newest, at most 30): what the list shows before anything is searched.
export interface HistoryEntry {
  id: number;
  text: string;
  outcome: Outcome | null;
  durationMs: number | null;
  createdAtMs: number;
  finishedAtMs: number | null;
}

export interface HistorySearch {
  items: HistoryItem[];
  truncated: boolean;
}

export interface HistoryDetail {
  id: number;
  rawText: string;
  polishedText: string | null;
  errorCode: string | null;
}

export type ExportVersion = 'raw' | 'polished';
export type ExportFormat = 'txt' | 'md';

export const getVoiceSettings = () => invoke<VoiceSettings>('get_voice_settings');
export const saveVoiceSettings = (settings: VoiceSettings) => invoke<VoiceSettings>('save_voice_settings', { settings });

export const listProviderProfiles = () => invoke<ProviderProfile[]>('list_voice_provider_profiles');
export const saveProviderProfile = (input: ProfileInput) => invoke<ProviderProfile>('save_voice_provider_profile', { ...input });
// Checks a saved profile's endpoint by its provider's rule, as recognition would build it; nothing is sent.
export const testProviderEndpoint = (profileId: number) => invoke<null>('test_voice_provider_endpoint', { profileId });

export const listHotwords = () => invoke<HotwordList>('list_voice_hotwords');
export const saveHotword = (id: number | null, word: string, enabled: boolean) => invoke<number>('save_voice_hotword', { id, word, enabled });
export const importHotwords = (words: string[], enabled: boolean) =>
  invoke<{ imported: number; skipped: number }>('import_voice_hotwords', { words, enabled });
export const deleteHotword = (id: number) => invoke<null>('delete_voice_hotword', { id });

export const listHistory = () => invoke<HistoryEntry[]>('list_voice_history');
export const searchHistory = (query: string) => invoke<HistorySearch>('search_voice_history', { query });
export const getHistoryDetail = (id: number) => invoke<HistoryDetail>('get_voice_history_detail', { id });
export const deleteHistory = (ids: number[]) => invoke<number>('delete_voice_history', { ids });
export const clearHistory = () => invoke<number>('clear_voice_history');
// True when a file was written, false when the user closed the save dialog.
export const exportHistory = (id: number, version: ExportVersion, format: ExportFormat) =>
  invoke<boolean>('export_voice_history', { id, version, format });

// The page's own origin is a secure context, so the page may write the clipboard after a click.
export const copyText = (text: string) => navigator.clipboard.writeText(text);

// The voice result waiting on the workbench: the text to paste (the polished one, or the transcript), why
// it waits (a paste that was refused, a polishing failure; null when preview mode kept it), and what it was
// made from.
export interface VoicePreview {
  sessionId: number;
  generation: number;
  text: string;
  errorCode: string | null;
  // The transcript as recognised, when polishing changed it; null otherwise.
  rawText: string | null;
  // The speech service that recognised it ("self_hosted", "openai", "account", ...).
  engine: string;
}

export interface PreviewToken {
  sessionId: number;
  generation: number;
}

export const getVoicePreview = () => invoke<VoicePreview>('get_voice_preview');
// The session's status afterwards: phase idle once the text went in, previewing when the paste was refused
// (the preview then carries the reason).
export const injectVoicePreview = (token: PreviewToken, text: string) =>
  invoke<{ phase: string }>('inject_voice_preview', { token, text });
export const copyVoiceResult = (text: string) => invoke<null>('copy_voice_result', { text });
export const retryVoiceRecognition = (token: PreviewToken) => invoke<unknown>('retry_voice_recognition', { token });
export const closeVoicePreview = () => invoke<null>('close_voice_preview');
export const onVoicePreviewReady = (handler: () => void) => listen<null>('voice://preview-ready', handler);
