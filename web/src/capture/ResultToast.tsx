// The result toast ("capture-result" window): one line saying that the capture was saved or copied. The
// native side places the window and makes it click-through; the page shows it by answering each result with
// its revision, and the native side hides it 1.5 s later.
import { useEffect, useRef, useState } from 'preact/hooks';
import { logFailure } from '../bridge';
import { getCaptureResult, onCaptureResult, reportCaptureResultReady, type CaptureResult } from './api';
import './toast.css';

export function ResultToast() {
  const [result, setResult] = useState<CaptureResult | null>(null);
  // The highest revision seen: a late answer of the first read never replaces a newer event.
  const highest = useRef(-1);

  useEffect(() => {
    const take = (next: CaptureResult) => {
      if (typeof next?.revision !== 'number' || next.revision <= highest.current) return;
      highest.current = next.revision;
      setResult(next);
      if (next.saved !== null) reportCaptureResultReady(next.revision).catch(logFailure('showing the capture result'));
    };
    const off = onCaptureResult(take);
    getCaptureResult().then(take, logFailure('reading the capture result'));
    return off;
  }, []);

  const saved = result?.saved;
  const shown = saved !== null && saved !== undefined;
  // The live region stands from the start and only its words change: a screen reader speaks what is added
  // to a region it already knows, not a region that arrives with its words already in it.
  return (
    <div class="capture-toast-root">
      <div class={shown ? 'capture-toast' : 'capture-toast-idle'} role="status">
        {shown && (
          <svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true">
            <circle cx="10" cy="10" r="8" />
            <path d="M6.5 10.5l2.5 2.5 4.5-5" />
          </svg>
        )}
        {shown && (saved ? '截图已保存' : '已复制到剪贴板')}
      </div>
    </div>
  );
}
