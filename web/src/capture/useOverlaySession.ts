// The overlay protocol of one window: a pooled window waits for the session its pool gives it and hands the
// window back when the session ends; a window made for one session starts at once. Either way the page takes
// its context, then the frozen frame of the session it names, decodes the frame, and reports that it is ready only once the
// frame is drawn on the page (`frameDrawn`): the window is shown on that report, and a report sent before the
// frame was in the page let the screen show the empty page, black, for the first paint after the map.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import {
  cancelCapture,
  onSessionReset,
  onSessionStart,
  reportOverlayReady,
  reportPoolInitialized,
  reportPoolReset,
  getCaptureSnapshot,
  readOverlayContext,
  type OverlayContext,
} from './api';
import { isPng, isSessionId } from './selection';
import { decodeFrame, type FrameImage } from './frame';

declare global {
  interface Window {
    __CAPTURE_POOL_GENERATION__?: number;
  }
}

export type OverlayState =
  | { kind: 'idle' }
  | { kind: 'loading' }
  // `long`: the capture was replaced by the long picture of a scrolling capture.
  | { kind: 'shown'; context: OverlayContext; image: FrameImage; long?: boolean; notice?: string }
  | { kind: 'failed'; code: string };

export function useOverlaySession(label: string) {
  const [state, setState] = useState<OverlayState>({ kind: 'idle' });
  const session = useRef<string | null>(null);
  // Each set-up of the overlay; a late answer of an earlier one is dropped.
  const round = useRef(0);
  // The ready report of the frame just handed to the page, sent once the page has drawn it.
  const pendingReady = useRef<(() => void) | null>(null);
  // The decoded frame the page shows, closed as soon as the page lets it go.
  const held = useRef<FrameImage | null>(null);
  const hold = useCallback((image: FrameImage | null) => {
    if (held.current && held.current !== image) held.current.close();
    held.current = image;
  }, []);

  // Each time the window is shown, the page says so in its title once what it shows has been painted (two
  // frames after it became visible): until then the window shows the frame the native side gave it, not
  // what the page's view kept from the window's last showing.
  useEffect(() => {
    let showings = 0;
    const announce = () => {
      if (document.visibilityState !== 'visible') return;
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          showings += 1;
          document.title = `截图 ${showings}`;
        }),
      );
    };
    document.addEventListener('visibilitychange', announce);
    return () => document.removeEventListener('visibilitychange', announce);
  }, []);

  useEffect(() => {
    const pooled = label.startsWith('capture-warm-');
    const drop = () => {
      round.current += 1;
      pendingReady.current = null;
      hold(null);
      setState({ kind: 'idle' });
    };

    const run = async (sessionId: string | undefined) => {
      const mine = ++round.current;
      setState({ kind: 'loading' });
      let known = sessionId;
      try {
        const context = await readOverlayContext(sessionId);
        if (mine !== round.current) return;
        if (pooled && context.sessionId !== sessionId) throw new Error('invalid_capture_session');
        known = context.sessionId;
        session.current = context.sessionId;
        const png = await getCaptureSnapshot(context.sessionId);
        if (mine !== round.current) return;
        if (!isPng(png)) throw new Error('capture_snapshot_invalid');
        const image = await decodeFrame(png);
        if (mine !== round.current) {
          image.close();
          return;
        }
        hold(image);
        if (context.phase === 'selecting')
          pendingReady.current = () => {
            if (mine !== round.current) return;
            reportOverlayReady(context.sessionId).catch(failed);
          };
        setState({ kind: 'shown', context, image });
      } catch (error) {
        failed(error);
      }

      function failed(error: unknown) {
        if (mine !== round.current) return;
        const code = error instanceof Error && !('code' in error) ? error.message : errorCode(error);
        // A session this page could not set up is over for it: a later start may take the window.
        if (pooled && session.current === sessionId) session.current = null;
        setState({ kind: 'failed', code });
        console.warn(`tavolet: capture overlay set-up failed: ${code}`);
        // A page that cannot show its frame ends the capture rather than leave the others waiting.
        if (known && (code === 'capture_snapshot_invalid' || code === 'invalid_capture_session'))
          cancelCapture(known).catch(logFailure('cancel after a failed set-up'));
      }
    };

    if (!pooled) {
      void run(undefined);
      return drop;
    }
    // Sessions whose end this window has seen: a start that arrives after its session's reset would
    // otherwise adopt a session that is gone.
    const ended: string[] = [];
    const offStart = onSessionStart((event) => {
      if (session.current !== null || !isSessionId(event?.sessionId)) return;
      if (ended.includes(event.sessionId)) return;
      session.current = event.sessionId;
      void run(event.sessionId);
    });
    const offReset = onSessionReset((event) => {
      if (!isSessionId(event?.sessionId)) return;
      if (session.current !== null && session.current !== event.sessionId) return;
      ended.push(event.sessionId);
      if (ended.length > 8) ended.shift();
      session.current = null;
      drop();
      reportPoolReset(event.sessionId).catch(logFailure('pool reset'));
    });
    // Only once both listeners are in place may the pool count this page as ready.
    reportPoolInitialized(window.__CAPTURE_POOL_GENERATION__ ?? 0).catch(logFailure('pool initialisation'));
    return () => {
      offStart();
      offReset();
      drop();
    };
  }, [label, hold]);

  // Called by the view once the frame it was given is drawn (in the same task as its commit, before the
  // page's next paint): the report goes out once per set-up.
  const frameDrawn = useCallback(() => {
    const report = pendingReady.current;
    pendingReady.current = null;
    report?.();
  }, []);

  // A new picture for the shown session (the long one of a scrolling capture): the previous one is closed.
  const replace = useCallback((next: { context: OverlayContext; image: FrameImage; notice?: string }) => {
    hold(next.image);
    setState({ kind: 'shown', ...next, long: true });
  }, []);

  return { state, setState, replace, sessionId: () => session.current, frameDrawn };
}
