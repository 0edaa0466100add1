// The audio drop: staging from the pet, then reading, dismissing and choosing on the audio-choice page.
import { invoke, listen } from '../bridge';
import type { MeetingRecord } from '../recorder/api';

// The staged drop as the page sees it; the file name is cut to 60 characters by the native side.
export interface AudioDropView {
  id: number;
  fileName: string;
}

export type AudioDropAction = 'save_audio' | 'transcribe';

// The new recording as "choose_audio_drop" answers it: the library's record without its transcription.
export type ImportedRecording = Omit<MeetingRecord, 'transcription'>;

export const stageAudioDrop = (sourcePath: string) => invoke<AudioDropView>('stage_audio_drop', { sourcePath });
export const getAudioDrop = () => invoke<AudioDropView | null>('get_audio_drop');
export const cancelAudioDrop = (id: number) => invoke<null>('cancel_audio_drop', { id });
export const chooseAudioDrop = (id: number, action: AudioDropAction) =>
  invoke<ImportedRecording>('choose_audio_drop', { id, action });

// To the workbench: a drop was staged (its id).
export const onAudioDropStaged = (handler: (id: unknown) => void) => listen<unknown>('meeting-audio-drop-staged', handler);
// To the pet: what became of the chosen drop.
export const onAudioDropResult = (handler: (result: unknown) => void) => listen<unknown>('meeting-audio-drop-result', handler);
// To the pet: the paths of the files dropped on it.
export const onFilesDropped = (handler: (payload: unknown) => void) => listen<unknown>('pet-files-dropped', handler);

// The extension of a path as the native side reads it: the part of the file name after its last dot; the
// names "." and "..", and names whose only dot is their first character, have none.
export function extensionOf(path: string): string | null {
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || name === '..') return null;
  return name.slice(dot + 1);
}

// The one path a drop on the pet may stage, or what the pet says instead. `null`: not a drop of files.
export type DropDecision = { stage: string } | { refuse: 'several' | 'notAudio' } | null;

export function decideDrop(payload: unknown): DropDecision {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  if (!Array.isArray(paths) || paths.length === 0 || !paths.every((p) => typeof p === 'string')) return null;
  if (paths.length > 1) return { refuse: 'several' };
  const extension = extensionOf(paths[0])?.toLowerCase();
  if (extension !== 'wav' && extension !== 'mp3' && extension !== 'm4a') return { refuse: 'notAudio' };
  return { stage: paths[0] };
}
