// The capture editor's "翻译" button: the selection's text is recognised as the recognise-text panel does,
// the lines are laid over the picture, and their translations are listed beside them.
import { useMemo } from 'preact/hooks';
import { RecognizedLinesOverlay, useCaptureRecognition } from '../capture/ocr/RecognizeText';
import { registerEditorFeature, type EditorHost } from '../capture/editor/features';
import { Button, IconButton, ProblemLine, ProgressBar } from '../ui';
import { TranslatePanel } from './TranslatePanel';
import './translation.css';

export const TRANSLATE_TEXT = 'translate-text';
const TRANSLATE_ICON = 'M3 5h8M7 3v2m-2.5 0c.5 3 2.5 5.5 5 7M9.5 5c-.5 3-2.5 5.5-5.5 7M11 17l3.5-8 3.5 8m-6-2.5h5';
const CLOSE_ICON = 'M5 5l10 10M15 5L5 15';

export function TranslateTextPanel({ host, onClose }: { host: EditorHost; onClose: () => void }) {
  const { state, retry } = useCaptureRecognition(host);
  const result = state.status === 'done' ? state.result : null;
  const lines = useMemo(() => result?.lines ?? [], [result]);
  const texts = useMemo(() => lines.map((line) => line.text), [lines]);
  return (
    <div class="ocr-panel translate-editor-panel" data-testid="translate-panel">
      {lines.length > 0 && <RecognizedLinesOverlay host={host} lines={lines} />}
      <div class="ocr-panel-head">
        <span class="ocr-panel-title">翻译</span>
        <IconButton label="关闭" onClick={onClose}>
          <path d={CLOSE_ICON} />
        </IconButton>
      </div>
      {state.status === 'running' && (
        <div class="ocr-panel-running" role="status">
          <span>正在识别文字…</span>
          <ProgressBar value={0} label="正在识别" />
        </div>
      )}
      {state.status === 'failed' && (
        <>
          <ProblemLine problem={state.problem} />
          <div class="ocr-panel-actions">
            <Button onClick={retry}>重试</Button>
          </div>
        </>
      )}
      {result && lines.length === 0 && <p class="ocr-panel-empty">选区里没有识别出文字。</p>}
      {result && lines.length > 0 && <TranslatePanel sessionId={host.sessionId} lines={texts} />}
    </div>
  );
}

registerEditorFeature({ id: TRANSLATE_TEXT, button: { label: '翻译', icon: TRANSLATE_ICON }, Panel: TranslateTextPanel });
