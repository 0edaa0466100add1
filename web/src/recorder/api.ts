// The recordings library of the recorder page: the commands and the shapes of their answers.
import { invoke, listen } from '../bridge';

export type TranscriptionPhase = 'recognizing' | 'polishing' | 'completed' | 'interrupted' | 'cancelled' | 'failed' | 'polish_failed';

export interface TranscriptionStatus {
  recordId: string;
  phase: TranscriptionPhase;
  completedSegments: number;
  polishedSegments: number;
  totalSegments: number;
  errorCode: string | null;
}

export interface MeetingRecord {
  id: string;
  title: string;
  status: 'saved' | 'recoverable';
  durationMs: number;
  bytes: number;
  createdAtMs: number;
  fileExt: string;
  transcription: TranscriptionStatus | null;
}

export interface SearchReply {
  records: MeetingRecord[];
  truncated: boolean;
}

// The native side refuses longer queries; the field stops there.
export const MAX_QUERY_CHARS = 200;
export const MAX_TITLE_CHARS = 120;

export const listRecordings = () => invoke<MeetingRecord[]>('list_meeting_recordings');
export const searchRecordings = (query: string) => invoke<SearchReply>('search_meeting_recordings', { query });
export const renameRecording = (id: string, title: string) => invoke<null>('rename_meeting_recording', { id, title });
export const recoverRecording = (id: string) => invoke<null>('recover_meeting_recording', { id });
export const deleteRecording = (id: string) => invoke<null>('delete_meeting_recording', { id });
export const playRecording = (id: string) => invoke<null>('play_meeting_recording', { id });
export const revealRecording = (id: string) => invoke<null>('show_meeting_recording_in_folder', { id });
export const closeRecorder = () => invoke<null>('close_recorder');

// A transcription job of a recording started, changed or ended: the page reads the list again.
export const onTranscriptionUpdated = (handler: (recordId: unknown) => void) =>
  listen<unknown>('meeting-transcription-updated', handler);
// The id of the recording an audio import made, once the recorder page shows.
export const onRecordingImported = (handler: (recordId: unknown) => void) =>
  listen<unknown>('meeting-recording-imported', handler);
