// The selected conversation as the page shows it, with the history, the provider status and the staged
// screenshot's preview; read when the page opens, whenever the window gets the focus, and on each
// hand-over from the capture, the launcher or the recorder.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { logFailure } from '../bridge';
import * as quickAi from './api';
import type { ConversationView, History, QuickAiStatus } from './api';

const STATUS_UNAVAILABLE: QuickAiStatus = { configured: false, providerLabel: null, credentialIssue: null, serviceIssue: 'unavailable' };

export interface ConversationHandlers {
  // Each read, before it starts (the page takes the focus into its question field).
  onRead: () => void;
  // A capture handed over to be sent at once (each capture once).
  onCaptureSend: () => void;
  // A question typed into the launcher.
  onDraft: (draft: string) => void;
}

export function useConversation(handlers: ConversationHandlers) {
  const [view, setView] = useState<ConversationView | null>(null);
  const [history, setHistory] = useState<History | null>(null);
  const [status, setStatus] = useState<QuickAiStatus | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const sentCaptureId = useRef<number | null>(null);
  const on = useRef(handlers);
  on.current = handlers;

  const load = useCallback(async () => {
    try {
      const [conversation, list] = await Promise.all([quickAi.getConversation(), quickAi.getHistory()]);
      setView(conversation);
      setHistory(list);
      setLoadFailed(false);
      // Without its preview the staged screenshot shows as a chip.
      if (conversation.attachedImage)
        quickAi
          .getAttachmentPreview()
          .then(setPreview)
          .catch(() => setPreview(null));
      else setPreview(null);
      if (conversation.captureSendId !== null && conversation.captureSendId !== sentCaptureId.current) {
        sentCaptureId.current = conversation.captureSendId;
        on.current.onCaptureSend();
      }
    } catch {
      setLoadFailed(true);
    }
    quickAi
      .getStatus()
      .then(setStatus)
      .catch(() => setStatus(STATUS_UNAVAILABLE));
    quickAi
      .takeLauncherDraft()
      .then((draft) => {
        if (draft) on.current.onDraft(draft);
      })
      .catch(logFailure('taking the launcher draft'));
  }, []);

  useEffect(() => {
    const read = () => {
      on.current.onRead();
      void load();
    };
    read();
    window.addEventListener('focus', read);
    const stopHandOvers = quickAi.onHandOver(() => void load());
    return () => {
      window.removeEventListener('focus', read);
      stopHandOvers();
    };
  }, [load]);

  return { view, history, setHistory, status, preview, loadFailed, load };
}
