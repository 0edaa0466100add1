// The recording side of a dictation session, driven by "voice://status": a session in phase preparing
// starts the microphone, a stop request while recording ends it and hands the audio over. Appends go one
// after another; the finish waits for the last of them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import {
  abortVoiceAudio,
  appendVoicePcm,
  beginVoiceAudio,
  cancelVoiceInput,
  completeVoiceCapture,
  finishVoiceAudio,
  getVoiceStatus,
  onVoiceStatus,
  retryVoiceRecognition,
  type VoiceStatus,
  type VoiceToken,
} from './api';
import { type Recorder, rms, startRecorder, toPcm16 } from './recorder';

const IDLE: VoiceStatus = { sessionId: null, generation: null, phase: 'idle', stopRequested: false, errorCode: null };

function tokenOf(status: VoiceStatus): VoiceToken | null {
  return status.sessionId !== null && status.generation !== null
    ? { sessionId: status.sessionId, generation: status.generation }
    : null;
}
const sameToken = (a: VoiceToken | null, b: VoiceToken | null) =>
  !!a && !!b && a.sessionId === b.sessionId && a.generation === b.generation;

export function useDictation() {
  const [status, setStatus] = useState<VoiceStatus>(IDLE);
  const [level, setLevel] = useState(0);
  const [problem, setProblem] = useState<string | null>(null);
  const started = useRef<VoiceToken | null>(null);
  const recorder = useRef<Recorder | null>(null);
  const appends = useRef<Promise<unknown>>(Promise.resolve());
  const finishing = useRef(false);

  const stopMicrophone = () => {
    recorder.current?.stop();
    recorder.current = null;
    setLevel(0);
  };

  const begin = async (token: VoiceToken) => {
    started.current = token;
    setProblem(null);
    try {
      await beginVoiceAudio(token);
      setStatus((s) => (sameToken(tokenOf(s), token) ? { ...s, phase: 'recording' } : s));
      recorder.current = await startRecorder((block) => {
        setLevel(rms(block));
        const samples = toPcm16(block);
        appends.current = appends.current.then(() => appendVoicePcm(token, samples)).catch(logFailure('append_voice_pcm'));
      });
    } catch (error) {
      stopMicrophone();
      setProblem(errorCode(error));
      await abortVoiceAudio(token).catch(logFailure('abort_voice_audio'));
    }
  };

  const finish = async (token: VoiceToken) => {
    if (finishing.current) return;
    finishing.current = true;
    stopMicrophone();
    try {
      await appends.current;
      await finishVoiceAudio(token);
      setStatus((s) => (sameToken(tokenOf(s), token) ? { ...s, phase: 'recognizing' } : s));
      // The job answers when the text is pasted or waits on the workbench; a failure of the recognition
      // itself arrives as the failed phase with its code, a refusal as the error.
      await completeVoiceCapture(token).catch((error) => {
        logFailure('complete_voice_capture')(error);
        setProblem(errorCode(error));
      });
    } catch (error) {
      setProblem(errorCode(error));
    } finally {
      finishing.current = false;
    }
  };

  const cancel = async () => {
    const token = tokenOf(status);
    stopMicrophone();
    if (!token) return;
    await abortVoiceAudio(token).catch(logFailure('abort_voice_audio'));
    await cancelVoiceInput(token).catch(logFailure('cancel_voice_input'));
  };

  useEffect(() => {
    const apply = (next: VoiceStatus) => {
      setStatus(next);
      const token = tokenOf(next);
      if (!token) {
        stopMicrophone();
        started.current = null;
        return;
      }
      if (!sameToken(started.current, token)) {
        if (recorder.current) stopMicrophone();
        if (next.phase === 'preparing') void begin(token);
      } else if (next.stopRequested && next.phase === 'recording') {
        void finish(token);
      }
    };
    const off = onVoiceStatus(apply);
    getVoiceStatus().then(apply, logFailure('get_voice_status'));
    return () => {
      off();
      stopMicrophone();
    };
  }, []);

  const retry = async () => {
    const token = tokenOf(status);
    if (!token) return;
    setProblem(null);
    await retryVoiceRecognition(token).catch((error) => setProblem(errorCode(error)));
  };

  return { status, level, problem, cancel, retry };
}
