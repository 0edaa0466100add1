// Transcription of a saved recording: availability, the job's controls, its texts, minutes, copy, hand-over
// to quick AI and export.
import { invoke } from '../../bridge';
import type { TranscriptionStatus } from '../api';

export type TranscriptVersion = 'raw' | 'polished' | 'minutes';
export type ExportFormat = 'md' | 'txt';

export interface TranscriptionAvailability {
  engineMode: 'account' | 'local' | 'cloud' | 'self_hosted';
  available: boolean;
  busy: boolean;
  reason: string | null;
}

export interface MeetingMinutes {
  phase: '' | 'idle' | 'generating' | 'completed' | 'failed' | 'interrupted';
  text: string;
  errorCode: string | null;
}

export interface TranscriptionDetail {
  job: TranscriptionStatus;
  rawText: string;
  polishedText: string;
  minutes: MeetingMinutes;
}

export const getAvailability = () => invoke<TranscriptionAvailability>('get_meeting_transcription_availability');
export const startTranscription = (id: string) => invoke<null>('start_meeting_transcription', { id });
export const resumeTranscription = (id: string) => invoke<null>('resume_meeting_transcription', { id });
export const cancelTranscription = (id: string) => invoke<null>('cancel_meeting_transcription', { id });
export const getTranscription = (id: string) => invoke<TranscriptionDetail | null>('get_meeting_transcription', { id });
export const copyTranscription = (id: string, version: TranscriptVersion) =>
  invoke<null>('copy_meeting_transcription', { id, version });
export const sendToQuickAi = (id: string, version: TranscriptVersion) =>
  invoke<null>('send_meeting_text_to_ai', { id, version });
export const retryPolishing = (id: string) => invoke<null>('retry_meeting_polishing', { id });
export const generateMinutes = (id: string) => invoke<null>('generate_meeting_minutes', { id });
export const exportTranscription = (id: string, version: TranscriptVersion, format: ExportFormat) =>
  invoke<boolean>('export_meeting_transcription', { id, version, format });
