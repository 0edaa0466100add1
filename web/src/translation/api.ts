// The local translation commands with the shapes of their answers: the models' status, their installation
// and removal (settings page), and the translation of the capture editor's recognised lines.
import { invoke } from '../bridge';

export type TranslationPhase = 'missing' | 'preparing' | 'ready' | 'failed' | 'removing';
export type TargetLanguage = 'zh-Hans' | 'en';

export interface LocalTranslationStatus {
  provider: string;
  installed: boolean;
  downloadBytes: number;
  diskBytes: number;
  phase: TranslationPhase;
  // The code of the last preparation that failed.
  failureReason?: string | null;
}

// From the workbench no session is needed; a capture window passes the session it edits.
export const getTranslationStatus = (sessionId?: string) =>
  invoke<LocalTranslationStatus>('get_local_translation_status', sessionId === undefined ? {} : { sessionId });
export const installTranslationModels = () => invoke<LocalTranslationStatus>('install_local_translation_models');
export const removeTranslationModels = () => invoke<LocalTranslationStatus>('remove_local_translation_models');

// The translations in the order of the texts.
export const translateSegments = (sessionId: string, texts: string[], targetLanguage: TargetLanguage) =>
  invoke<string[]>('translate_text_segments', { sessionId, texts, targetLanguage });

export const copyText = (text: string) => invoke<null>('copy_text_to_clipboard', { text });

// The translation of one text (the text panel's whole text).
export const translateText = (sessionId: string, text: string, targetLanguage: TargetLanguage) =>
  invoke<string>('translate_text', { sessionId, text, targetLanguage });
