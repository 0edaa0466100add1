// The progress of the running scrolling capture: the events as they come, and one request after
// subscribing so that a page loaded in the middle of a run is not left without a count. Null: no run.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { cancelScrollCapture, getScrollProgress, onScrollProgress, type ScrollProgress } from './api';

export function useScrollProgress() {
  const [progress, setProgress] = useState<ScrollProgress | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const lastId = useRef<string | null>(null);
  // An event that arrives while the first request is under way is newer than its answer.
  const heard = useRef(false);

  useEffect(() => {
    const stop = onScrollProgress((next) => {
      heard.current = true;
      if (next) lastId.current = next.operationId;
      setProgress(next);
      if (!next) setProblem(null);
    });
    getScrollProgress().then((current) => {
      if (heard.current) return;
      if (current) lastId.current = current.operationId;
      setProgress(current);
    }, logFailure('reading the scrolling capture progress'));
    return stop;
  }, []);

  const stop = useCallback(async () => {
    try {
      await cancelScrollCapture(lastId.current);
    } catch (error) {
      setProblem(errorCode(error));
    }
  }, []);

  return { progress, problem, stop };
}
