// The voice result page's state: the waiting result (read again whenever the native side announces a new
// one), the text as the user edits it, and the four actions with their outcome in words.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import type { Problem } from '../ui';
import {
  closeVoicePreview,
  copyVoiceResult,
  getVoicePreview,
  injectVoicePreview,
  onVoicePreviewReady,
  retryVoiceRecognition,
  type VoicePreview,
} from './api';
import { resultProblemFor } from './messages';

export type ResultAction = 'paste' | 'copy' | 'retry' | 'close';

export function useVoiceResult() {
  const [preview, setPreview] = useState<VoicePreview | null | undefined>(undefined);
  const [text, setText] = useState('');
  const [problem, setProblem] = useState<Problem | null>(null);
  const [busy, setBusy] = useState<ResultAction | null>(null);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<number | undefined>(undefined);

  const load = () =>
    getVoicePreview().then(
      (next) => {
        setPreview(next);
        setText(next.text);
        setProblem(next.errorCode ? resultProblemFor(next.errorCode) : null);
      },
      (error) => {
        // No result waiting is the page's empty state, not a failure.
        if (errorCode(error) === 'voice_preview_not_available') {
          setPreview(null);
          setProblem(null);
          return;
        }
        setPreview(null);
        setProblem(resultProblemFor(errorCode(error)));
      },
    );

  useEffect(() => {
    void load();
    const stop = onVoicePreviewReady(() => void load());
    return () => {
      stop();
      window.clearTimeout(copiedTimer.current);
    };
  }, []);

  const run = async (action: ResultAction, work: () => Promise<unknown>) => {
    setBusy(action);
    setCopied(false);
    try {
      await work();
    } catch (error) {
      setProblem(resultProblemFor(errorCode(error)));
    } finally {
      setBusy(null);
    }
  };

  const token = preview ? { sessionId: preview.sessionId, generation: preview.generation } : null;
  return {
    preview,
    text,
    setText,
    problem,
    busy,
    copied,
    paste: () =>
      token &&
      run('paste', async () => {
        const status = await injectVoicePreview(token, text);
        // A refused paste keeps the result with its reason; a paste that went in ends it.
        if (status.phase === 'previewing') await load();
        else setPreview(null);
      }),
    copy: () =>
      run('copy', async () => {
        await copyVoiceResult(text);
        setCopied(true);
        window.clearTimeout(copiedTimer.current);
        copiedTimer.current = window.setTimeout(() => setCopied(false), 1500);
      }),
    retry: () =>
      token &&
      run('retry', async () => {
        setPreview(null);
        await retryVoiceRecognition(token).catch(async (error) => {
          await load().catch(logFailure('reading the voice result again'));
          throw error;
        });
      }),
    close: () =>
      run('close', async () => {
        await closeVoicePreview();
        setPreview(null);
      }),
  };
}
