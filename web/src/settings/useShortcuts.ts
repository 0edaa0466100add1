// The global shortcuts as the settings page edits them: the list, one recording at a time (the native
// side suspends every shortcut meanwhile, so the keys reach the page), the binding of what was pressed,
// and a problem per action.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import type { Problem } from '../ui';
import { composeAccelerator } from './accelerator';
import {
  beginShortcutRecording,
  endShortcutRecording,
  getShortcuts,
  resetShortcut,
  setShortcut,
  type ShortcutView,
} from './api';
import { problemFor, recordingProblemFor, shortcutProblemFor } from './messages';

// The one action that may be bound to the right Alt key alone.
const VOICE_ACTION = 'voice_input_toggle';

export function useShortcuts() {
  const [views, setViews] = useState<ShortcutView[] | null>(null);
  const [recording, setRecording] = useState<string | null>(null);
  const recordingRef = useRef<string | null>(null);
  const [problems, setProblems] = useState<Record<string, Problem | null>>({});
  const [listProblem, setListProblem] = useState<Problem | null>(null);

  const showProblem = (actionId: string, problem: Problem | null) => setProblems((all) => ({ ...all, [actionId]: problem }));
  const reload = () =>
    getShortcuts()
      .then((list) => {
        setViews(list);
        setListProblem(null);
      })
      .catch((error) => setListProblem(problemFor(errorCode(error))));
  const replace = (view: ShortcutView) =>
    setViews((list) => (list ?? []).map((item) => (item.actionId === view.actionId ? view : item)));

  useEffect(() => {
    void reload();
  }, []);

  // The one way out of a recording; the native side restores the suspended shortcuts.
  const endRecording = async (): Promise<boolean> => {
    const actionId = recordingRef.current;
    if (!actionId) return true;
    recordingRef.current = null;
    setRecording(null);
    try {
      await endShortcutRecording();
      return true;
    } catch (error) {
      showProblem(actionId, problemFor(errorCode(error)));
      void reload();
      return false;
    }
  };

  const startRecording = async (actionId: string) => {
    if (recordingRef.current) await endRecording();
    showProblem(actionId, null);
    try {
      await beginShortcutRecording();
    } catch (error) {
      showProblem(actionId, problemFor(errorCode(error)));
      return;
    }
    recordingRef.current = actionId;
    setRecording(actionId);
  };

  const setBinding = async (actionId: string, accelerator: string) => {
    if (!(await endRecording())) return;
    try {
      replace(await setShortcut(actionId, accelerator));
      showProblem(actionId, null);
    } catch (error) {
      const code = errorCode(error);
      // When one of our own actions holds the combination, the row names it.
      const holder = code === 'shortcut_conflict' ? views?.find((view) => view.actionId !== actionId && view.accelerator === accelerator) : undefined;
      showProblem(actionId, holder ? { text: `已被「${holder.label}」使用，请换一个。` } : shortcutProblemFor(code));
      void reload();
    }
  };

  const reset = async (actionId: string) => {
    await endRecording();
    showProblem(actionId, null);
    try {
      replace(await resetShortcut(actionId));
    } catch (error) {
      showProblem(actionId, shortcutProblemFor(errorCode(error)));
      void reload();
    }
  };

  // A layout effect: the keys are listened for before the page shows that it records, so a key pressed as soon
  // as the prompt appears is not lost.
  useLayoutEffect(() => {
    if (!recording) return;
    // Right Alt counts as the single key only when it is released with nothing pressed in between.
    let rightAltAlone = false;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.repeat) return;
      if (event.code === 'AltRight' && !event.ctrlKey && !event.shiftKey && !event.metaKey) {
        rightAltAlone = true;
        return;
      }
      rightAltAlone = false;
      const composed = composeAccelerator(event);
      if (composed.kind === 'cancel') void endRecording();
      else if (composed.kind === 'accelerator') void setBinding(recording, composed.accelerator);
      else if (composed.refused) showProblem(recording, recordingProblemFor(composed.refused));
    };
    const onKeyUp = (event: KeyboardEvent) => {
      event.preventDefault();
      if (event.code !== 'AltRight' || !rightAltAlone) return;
      rightAltAlone = false;
      if (recording !== VOICE_ACTION) {
        showProblem(recording, shortcutProblemFor('shortcut_single_key_voice_only'));
        return;
      }
      void setBinding(recording, 'AltRight');
    };
    const onPointerDown = (event: PointerEvent) => {
      const row = (event.target as Element | null)?.closest?.('[data-recording="true"]');
      if (!row) void endRecording();
    };
    const end = () => void endRecording();
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    document.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('blur', end);
    window.addEventListener('pagehide', end);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('keyup', onKeyUp, true);
      document.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('blur', end);
      window.removeEventListener('pagehide', end);
    };
  }, [recording]);

  // Leaving the page ends a recording too.
  useEffect(() => () => void endRecording(), []);

  return { views, recording, problems, listProblem, startRecording, reset };
}
