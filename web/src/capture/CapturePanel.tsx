// The capture page: the user chooses how to pick what to capture and what happens to it afterwards, and
// starts the capture with that choice. The tools page's capture button starts a region capture into
// the editor at once.
import { useState } from 'preact/hooks';
import { commonSentence, errorCode } from '../bridge';
import { Button, ProblemLine, Segmented, type Problem } from '../ui';
import { startCapture, type AfterCapture, type CaptureMode } from '../shell/api';
import './capture-panel.css';

const MODES: ReadonlyArray<{ value: CaptureMode; label: string }> = [
  { value: 'auto', label: '自动' },
  { value: 'region', label: '区域' },
  { value: 'window', label: '窗口' },
  { value: 'screen', label: '全屏' },
];
const AFTER: ReadonlyArray<{ value: AfterCapture; label: string }> = [
  { value: 'edit', label: '编辑' },
  { value: 'copy', label: '复制' },
  { value: 'save', label: '保存' },
  { value: 'ocr', label: '识别文字' },
  { value: 'ask_ai', label: '问 AI' },
];
const HINTS: Record<CaptureMode, string> = {
  auto: '点一下选中窗口，或拖出一块区域。',
  region: '拖出要截取的区域。',
  window: '点一下要截取的窗口。',
  screen: '截取整个屏幕。',
};

export function captureStartProblem(code: string): Problem {
  if (code === 'capture_already_active') return { text: '截图已经在进行中，先完成或按 Esc 取消它。' };
  if (code === 'update_required') return { text: '正在安装必需的更新，完成后才能截图。' };
  if (code === 'capture_monitor_too_large' || code === 'capture_session_too_large')
    return { text: '屏幕分辨率太高，无法截图。' };
  const common = commonSentence(code);
  if (common) return { text: common };
  return { text: '截图没有开始，请再试一次。', code };
}

export function CapturePanel() {
  const [mode, setMode] = useState<CaptureMode>('auto');
  const [after, setAfter] = useState<AfterCapture>('edit');
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  const start = () => {
    setBusy(true);
    setProblem(null);
    startCapture(mode, after)
      .catch((error) => setProblem(captureStartProblem(errorCode(error))))
      .finally(() => setBusy(false));
  };
  return (
    <section class="panel capture-panel" aria-label="截图">
      <h2>截图</h2>
      <div class="capture-panel-row">
        <span class="capture-panel-label">方式</span>
        <Segmented<CaptureMode> label="截图方式" value={mode} options={MODES} onChange={setMode} />
      </div>
      <div class="capture-panel-row">
        <span class="capture-panel-label">截图后</span>
        <Segmented<AfterCapture> label="截图后" value={after} options={AFTER} onChange={setAfter} />
      </div>
      <p class="capture-panel-hint">{HINTS[mode]}</p>
      <div class="capture-panel-actions">
        <Button tone="primary" disabled={busy} onClick={start}>
          开始截图
        </Button>
      </div>
      <ProblemLine problem={problem} />
    </section>
  );
}
