// The settings page's start-up section: whether Tavolet starts with the desktop session. The switch moves at
// once and shows the state the native side read back after its change; a refusal puts it back and says why.
import { useEffect, useState } from 'preact/hooks';
import { commonSentence, errorCode } from '../bridge';
import { Row } from '../settings-kit/parts';
import { ProblemLine, Switch, type Problem } from '../ui';
import { getAutostartStatus, setAutostartEnabled } from './api';

const SENTENCES: Record<string, string> = {
  autostart_read_failed: '没能读取开机启动的设置，请稍后再试。',
  autostart_write_failed: '没能修改开机启动，请检查 ~/.config/autostart 文件夹是否可写。',
  autostart_verify_failed: '已尝试修改开机启动，但没能确认结果，请稍后再看一次。',
  autostart_state_mismatch: '开机启动没有改成功，系统里仍是原来的设置。',
  settings_window_required: '这项设置只能在工作台里修改。',
};

function problemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: '没能修改开机启动。', code };
}

function useAutostart() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    getAutostartStatus()
      .then((status) => setEnabled(status.enabled))
      .catch((error: unknown) => setProblem(problemFor(errorCode(error))));
  }, []);
  const save = (next: boolean) => {
    const before = enabled;
    setEnabled(next);
    setAutostartEnabled(next)
      .then((status) => {
        setEnabled(status.enabled);
        setProblem(null);
      })
      .catch((error: unknown) => {
        setEnabled(before);
        setProblem(problemFor(errorCode(error)));
      });
  };
  return { enabled, problem, save };
}

export function StartupSection() {
  const { enabled, problem, save } = useAutostart();
  return (
    <section class="settings-section panel" aria-labelledby="settings-startup">
      <h2 id="settings-startup">启动</h2>
      <Row title="登录桌面时启动 Tavolet" hint="登录桌面后自动启动，桌宠随之出现。">
        <Switch label="登录桌面时启动 Tavolet" checked={enabled ?? false} disabled={enabled === null} onChange={save} />
      </Row>
      <ProblemLine problem={problem} />
    </section>
  );
}
