// The capture setting: whether the product's windows stay visible while a capture starts.
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { ProblemLine, Switch, type Problem } from '../ui';
import { getCaptureSettings, saveCaptureSettings } from './api';
import { problemFor } from './messages';
import { Row } from './parts';

// The switch moves at once and goes back when the store refuses.
function useKeepWindowsVisible() {
  const [keep, setKeep] = useState(true);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    getCaptureSettings()
      .then((value) => setKeep(value.keepWindowsVisible))
      .catch((error) => setProblem(problemFor(errorCode(error))));
  }, []);
  const save = (next: boolean) => {
    const before = keep;
    setKeep(next);
    saveCaptureSettings({ keepWindowsVisible: next })
      .then((value) => {
        setKeep(value.keepWindowsVisible);
        setProblem(null);
      })
      .catch((error) => {
        setKeep(before);
        setProblem(problemFor(errorCode(error)));
      });
  };
  return { keep, problem, save };
}

export function CaptureSection() {
  const { keep, problem, save } = useKeepWindowsVisible();
  return (
    <section class="settings-section panel" aria-labelledby="settings-capture">
      <h2 id="settings-capture">截图</h2>
      <Row title="截图时保持窗口可见" hint="关闭后，开始截图时会先隐藏工作台、快捷 AI、健康提醒、截图结果和贴图。">
        <Switch label="截图时保持窗口可见" checked={keep} onChange={save} />
      </Row>
      <ProblemLine problem={problem} />
    </section>
  );
}
