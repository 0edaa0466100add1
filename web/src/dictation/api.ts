// Dictation: the session's status and the overlay page's audio commands.
import { invoke, listen } from '../bridge';

export type VoicePhase =
  | 'idle'
  | 'preparing'
  | 'recording'
  | 'recognizing'
  | 'polishing'
  | 'previewing'
  | 'injecting'
  | 'completed'
  | 'cancelling'
  | 'cancelled'
  | 'failed';

export interface VoiceStatus {
  sessionId: number | null;
  generation: number | null;
  phase: VoicePhase;
  stopRequested: boolean;
  errorCode: string | null;
}

export const IDLE_VOICE_STATUS: VoiceStatus = {
  sessionId: null,
  generation: null,
  phase: 'idle',
  stopRequested: false,
  errorCode: null,
};

// A payload that is not a status object (a page opened before the native side knows voice input) counts as
// no session.
export function voiceStatusOf(payload: unknown): VoiceStatus {
  if (!payload || typeof payload !== 'object') return IDLE_VOICE_STATUS;
  const value = payload as Partial<VoiceStatus>;
  return {
    sessionId: typeof value.sessionId === 'number' ? value.sessionId : null,
    generation: typeof value.generation === 'number' ? value.generation : null,
    phase: typeof value.phase === 'string' ? value.phase : 'idle',
    stopRequested: value.stopRequested === true,
    errorCode: typeof value.errorCode === 'string' ? value.errorCode : null,
  };
}

export interface VoiceToken {
  sessionId: number;
  generation: number;
}

export interface FinishedAudio {
  sampleRate: number;
  channels: number;
  samples: number;
  durationMs: number;
}

export const getVoiceStatus = () => invoke<unknown>('get_voice_status').then(voiceStatusOf);
export const beginVoiceAudio = (token: VoiceToken) => invoke<null>('begin_voice_audio', { token });
export const appendVoicePcm = (token: VoiceToken, samples: number[]) =>
  invoke<null>('append_voice_pcm', { token, samples });
export const finishVoiceAudio = (token: VoiceToken) => invoke<FinishedAudio>('finish_voice_audio', { token });
export const abortVoiceAudio = (token: VoiceToken) => invoke<null>('abort_voice_audio', { token });
export const completeVoiceCapture = (token: VoiceToken) => invoke<unknown>('complete_voice_capture', { token });
// Recognises the same recording again after a failure; answers the status once the job is over.
export const retryVoiceRecognition = (token: VoiceToken) => invoke<VoiceStatus>('retry_voice_recognition', { token });
export const cancelVoiceInput = (token: VoiceToken) => invoke<VoiceStatus>('cancel_voice_input', { token });
export const onVoiceStatus = (handler: (status: VoiceStatus) => void) =>
  listen<unknown>('voice://status', (payload) => handler(voiceStatusOf(payload)));
// The workbench's own dictation control: the toggle (as the shortcut: it shows the overlay), a stop of the
// running session by its id, and a fresh start that replaces the running session.
export const toggleVoiceInput = () => invoke<unknown>('toggle_voice_input');
// 去设置: the workbench's settings at the voice section.
export const openVoiceSettings = () => invoke<null>('open_settings', { section: 'voice' });
export const startVoiceInput = () => invoke<VoiceStatus>('start_voice_input');
export const stopVoiceInput = (sessionId: number) => invoke<VoiceStatus>('stop_voice_input', { sessionId });
