// The answer streaming in: the start of a question (holding the events that arrive before its session id is
// known), the stream events applied in order, and the hand-over to the stored turn once it completed.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import * as quickAi from './api';
import { applyStreamEvent, holdEarlyEvent, replayEarlyEvents, startAnswer, type LiveAnswer, type StreamEvent } from './stream';

// `onCompleted` reads the stored conversation, whose last turn then replaces the live one.
export function useLiveAnswer(onCompleted: () => Promise<void>) {
  const [live, setLive] = useState<LiveAnswer | null>(null);
  const liveRef = useRef<LiveAnswer | null>(null);
  // Stream events that arrived while a start was still waiting for its session id.
  const starting = useRef(false);
  const early = useRef<StreamEvent[]>([]);
  const completed = useRef(onCompleted);
  completed.current = onCompleted;

  const update = useCallback((next: LiveAnswer | null) => {
    liveRef.current = next;
    setLive(next);
  }, []);

  const show = useCallback(
    (next: LiveAnswer) => {
      update(next);
      if (next.state === 'completed') void completed.current().then(() => update(null));
      // The native side dropped a picture its service refused: the page shows it gone.
      else if (next.state === 'failed' && next.errorCode === 'ai_image_unsupported') void completed.current();
    },
    [update],
  );

  // Starts an answer; rejects with the refusal of the start.
  const start = useCallback(
    async (text: string) => {
      starting.current = true;
      early.current.length = 0;
      try {
        const sessionId = await quickAi.start(text);
        starting.current = false;
        show(replayEarlyEvents(startAnswer(sessionId, text.trim()), early.current));
      } finally {
        starting.current = false;
        early.current.length = 0;
      }
    },
    [show],
  );

  useEffect(
    () =>
      quickAi.onStream((event) => {
        const before = liveRef.current;
        if (starting.current && before?.sessionId !== event.sessionId) {
          holdEarlyEvent(early.current, event);
          return;
        }
        const next = applyStreamEvent(before, event);
        if (next !== before && next) show(next);
      }),
    [show],
  );

  // Streaming, or a start waiting for its session: a second question then would be a second session.
  const isBusy = useCallback(() => starting.current || liveRef.current?.state === 'streaming', []);
  const clear = useCallback(() => update(null), [update]);
  return { live, start, isBusy, clear };
}
