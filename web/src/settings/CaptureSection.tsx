// The capture setting: whether the product's windows stay visible while a capture starts.
import { useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Row } from '../settings-kit/parts';
import { useSavedValue } from '../settings-kit/useSavedValue';
import { ProblemLine, Switch, type Problem } from '../ui';
import { getCaptureSettings, saveCaptureSettings } from './api';
import { problemFor } from './messages';

// The switch moves at once and goes back when the store refuses.
function useKeepWindowsVisible() {
  const [problem, setProblem] = useState<Problem | null>(null);
  const failed = (error: unknown) => setProblem(problemFor(errorCode(error)));
  const saved = useSavedValue<boolean>({
    initial: true,
    read: () => getCaptureSettings().then((value) => value.keepWindowsVisible),
    write: (keepWindowsVisible) => saveCaptureSettings({ keepWindowsVisible }).then((value) => value.keepWindowsVisible),
    onSaved: () => setProblem(null),
    onReadFailure: failed,
    onWriteFailure: failed,
  });
  return { keep: saved.value, ready: saved.ready, problem, save: saved.save };
}

export function CaptureSection() {
  const { keep, ready, problem, save } = useKeepWindowsVisible();
  return (
    <section class="settings-section panel" aria-labelledby="settings-capture">
      <h2 id="settings-capture">截图</h2>
      <Row title="截图时保持窗口可见" hint="关闭后，开始截图时会先隐藏工作台、快捷 AI、健康提醒、截图结果和贴图。">
        <Switch label="截图时保持窗口可见" disabled={!ready} checked={keep} onChange={save} />
      </Row>
      <ProblemLine problem={problem} />
    </section>
  );
}
