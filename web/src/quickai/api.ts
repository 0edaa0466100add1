// The quick AI commands and events, with the shapes of their answers: the selected conversation, the
// history, the provider status, the start and stop of an answer, and the history's own actions.
import { listen, invoke } from '../bridge';
import type { StreamEvent } from './stream';

export interface Turn {
  prompt: string;
  answer: string;
  imagePreview: string | null;
}
export interface ConversationView {
  turns: Turn[];
  attachedImage: boolean;
  contextTrimmed: boolean;
  captureSendId: number | null;
  attachedText: string | null;
}
export interface Session {
  id: number;
  title: string;
  updatedAt: number;
}
export interface History {
  currentId: number;
  sessions: Session[];
}
export interface SearchResult {
  sessions: Session[];
  truncated: boolean;
}
export interface QuickAiStatus {
  configured: boolean;
  providerLabel: string | null;
  credentialIssue: string | null;
  serviceIssue: string | null;
}
export type ExportFormat = 'md' | 'txt';

export const getConversation = () => invoke<ConversationView>('get_quick_ai_conversation');
export const getHistory = () => invoke<History>('get_quick_ai_history');
export const getStatus = () => invoke<QuickAiStatus>('get_quick_ai_status');
export const getAttachmentPreview = () => invoke<string>('get_quick_ai_attachment_preview');
// A question typed into the launcher, handed over once.
export const takeLauncherDraft = () => invoke<string | null>('take_quick_ai_launcher_draft');
export const removeAttachment = () => invoke<null>('remove_quick_ai_attachment');
export const close = () => invoke<null>('close_quick_ai');

// Answers the session id under which the answer streams in.
export const start = (input: string) => invoke<string>('start_quick_ai', { input });
export const cancel = (sessionId: string) => invoke<null>('cancel_quick_ai', { sessionId });
export const clearConversation = () => invoke<null>('clear_quick_ai_conversation');
export const selectConversation = (id: number) => invoke<History>('select_quick_ai_conversation', { id });

export const searchHistory = (query: string) => invoke<SearchResult>('search_quick_ai_history', { query });
export const renameConversation = (id: number, title: string) => invoke<History>('rename_quick_ai_conversation', { id, title });
export const deleteConversation = (id: number) => invoke<History>('delete_quick_ai_conversation', { id });
// Answers false when the user cancelled the save dialog.
export const exportConversation = (id: number, format: ExportFormat) =>
  invoke<boolean>('export_quick_ai_conversation', { id, format });

export const onStream = (handler: (event: StreamEvent) => void) => listen<StreamEvent>('quick-ai://stream', handler);

// Hand-overs from the capture, the launcher and the recorder: each means "read the state again".
const HAND_OVERS = ['quick-ai://capture-send-ready', 'quick-ai://launcher-draft-ready', 'quick-ai://meeting-text-ready'];
export function onHandOver(handler: () => void): () => void {
  const stops = HAND_OVERS.map((name) => listen(name, handler));
  return () => stops.forEach((stop) => stop());
}
