// The quick AI page of the workbench: the selected conversation with the answer streaming in, the input
// (Enter sends, Shift+Enter starts a new line, Escape closes the history panel, else the workbench), the staged screenshot or meeting text, the
// provider status, and the history panel with search, rename, delete and export.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { requestSettingsSection } from '../settings-kit/sections';
import { Button } from '../ui';
import * as shell from '../shell/api';
import * as quickAi from './api';
import { Composer, MAX_INPUT } from './Composer';
import { HistoryPanel } from './HistoryPanel';
import { messageFor } from './messages';
import { Thread } from './Thread';
import { useConversation } from './useConversation';
import { useLiveAnswer } from './useLiveAnswer';
import './quickai.css';

// Whether the focus sits in a text field of the page that the user chose (the history search, a rename):
// opening quick AI again leaves it there; anywhere else (a rail tab, a button, nothing) it goes to the question.
function typingElsewhere(page: HTMLElement | null, input: HTMLTextAreaElement | null): boolean {
  const active = document.activeElement;
  if (!active || active === input || !page?.contains(active)) return false;
  return active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement;
}

export function QuickAiPage({ presented = 0 }: { presented?: number }) {
  const [input, setInput] = useState('');
  const [notice, setNotice] = useState<string | null>(null);
  const [showHistory, setShowHistory] = useState(false);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const pageRef = useRef<HTMLElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const showFailure = (error: unknown) => setNotice(messageFor(errorCode(error)));
  const focusQuestion = () => {
    if (!typingElsewhere(pageRef.current, inputRef.current)) inputRef.current?.focus();
  };
  // Every open (the shortcut, the pet's menu, "快速提问", the rail) puts the focus into the question.
  useEffect(focusQuestion, [presented]);
  // The window coming back (after a save dialog, a click from another application) leaves the focus where
  // the user had it, unless it is nowhere or on a tab of the rail.
  const focusIfAdrift = () => {
    const active = document.activeElement;
    if (!active || active === document.body || active.closest('[role="tablist"]')) inputRef.current?.focus();
  };

  const conversation = useConversation({
    onRead: focusIfAdrift,
    onCaptureSend: () => void send(''),
    onDraft: (draft) => {
      setInput(draft);
      inputRef.current?.focus();
    },
  });
  const { view, history, status, load } = conversation;
  const answer = useLiveAnswer(load);
  const { live } = answer;

  const send = useCallback(
    async (text: string) => {
      if (answer.isBusy()) return;
      setNotice(null);
      try {
        await answer.start(text);
        // What was typed while the start was on its way stays in the field.
        setInput((current) => (current === text ? '' : current));
      } catch (error) {
        setNotice(messageFor(errorCode(error)));
      }
    },
    [answer.isBusy, answer.start],
  );

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [live?.text, view?.turns.length]);

  const streaming = live?.state === 'streaming';
  const canSend =
    !streaming &&
    status?.configured === true &&
    input.trim().length <= MAX_INPUT &&
    (input.trim() !== '' || view?.attachedImage === true || view?.attachedText != null);

  const openProviderSettings = () => {
    requestSettingsSection('ai-provider');
    shell.present('settings').catch(showFailure);
  };
  const stop = () => {
    if (live) quickAi.cancel(live.sessionId).catch(showFailure);
  };
  const newConversation = () =>
    quickAi
      .clearConversation()
      .then(() => {
        answer.clear();
        return load();
      })
      .catch(showFailure);
  const selectConversation = (id: number) =>
    quickAi
      .selectConversation(id)
      .then(() => {
        answer.clear();
        setShowHistory(false);
        return load();
      })
      .catch(showFailure);

  // The open history panel takes Escape wherever the focus is (the document hears it before the workbench's
  // close); otherwise Escape closes the workbench, as on every page. Bound as the panel is drawn and let go as
  // it goes, not after the next paint: an Escape pressed the moment the panel has gone closes the workbench.
  useLayoutEffect(() => {
    if (!showHistory) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
      event.preventDefault();
      setShowHistory(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [showHistory]);

  return (
    <section
      ref={pageRef}
      class="qa-page"
    >
      <div class="qa-toolbar">
        <Button tone="quiet" onClick={() => setShowHistory(!showHistory)} title="历史会话">
          {showHistory ? '返回对话' : '历史'}
        </Button>
        <Button tone="quiet" onClick={newConversation} disabled={streaming} title="新对话">
          新对话
        </Button>
      </div>
      {showHistory ? (
        <HistoryPanel
          history={history}
          onSelect={selectConversation}
          onChanged={(next) => {
            conversation.setHistory(next);
            void load();
          }}
        />
      ) : (
        <Thread
          view={view}
          live={live}
          loadFailed={conversation.loadFailed}
          onRetry={() => void load()}
          onAskAgain={(prompt) => void send(prompt)}
          endRef={endRef}
        />
      )}
      <Composer
        view={view}
        preview={conversation.preview}
        notice={notice}
        input={input}
        onInput={setInput}
        inputRef={inputRef}
        status={status}
        streaming={streaming}
        canSend={canSend}
        onSend={() => void send(input)}
        onSetUp={openProviderSettings}
        onStop={stop}
        onRemoveAttachment={() => quickAi.removeAttachment().then(load).catch(showFailure)}
      />
    </section>
  );
}
