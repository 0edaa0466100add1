// The recording controls of the recorder page: the session commands and the shapes of their answers.
import { invoke, listen } from '../../bridge';

export type RecordingSource = 'microphone' | 'system' | 'mixed';
export type RecordingPhase = 'idle' | 'preparing' | 'recording' | 'paused' | 'finalizing';

export interface RecordingSessionView {
  sessionId: number | null;
  phase: RecordingPhase;
  elapsedMs: number;
  source: RecordingSource | null;
  errorCode: string | null;
}

export interface InputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export const getRecordingStatus = () => invoke<RecordingSessionView>('get_recording_status');
export const listInputDevices = () => invoke<InputDevice[]>('list_recording_input_devices');
export const getSourceAvailability = () => invoke<{ systemAvailable: boolean }>('get_recording_source_availability');
// The device goes with the sources that record a microphone only.
export const startRecording = (source: RecordingSource, deviceId: string | null) =>
  invoke<RecordingSessionView>(
    'start_meeting_recording',
    source !== 'system' && deviceId !== null ? { source, deviceId } : { source },
  );
export const pauseRecording = (sessionId: number) => invoke<RecordingSessionView>('pause_meeting_recording', { sessionId });
export const resumeRecording = (sessionId: number) => invoke<RecordingSessionView>('resume_meeting_recording', { sessionId });
export const stopRecording = (sessionId: number) => invoke<RecordingSessionView>('stop_meeting_recording', { sessionId });
// The native side winds up a capture that failed by itself (the device gone, the disk full) the moment it
// ends and says so here, with the session's view: the page hears it shown or hidden, without asking.
export const onRecordingEnded = (handler: (view: RecordingSessionView) => void) =>
  listen<RecordingSessionView>('meeting-recording-ended', handler);
