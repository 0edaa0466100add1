// The local usage summary: the last days' counts, kept on this computer only, with clearing and the
// anonymous report for the clipboard.
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, ProblemLine, type Problem } from '../ui';
import { clearUsage, copyAnonymousReport, getUsageSummary, type TrialSummary } from './api';
import { problemFor } from './messages';

function useUsageSummary() {
  const [summary, setSummary] = useState<TrialSummary | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const load = () =>
    getUsageSummary()
      .then((value) => {
        setSummary(value);
        setProblem(null);
      })
      .catch((error) => setProblem(problemFor(errorCode(error))));
  useEffect(() => {
    void load();
  }, []);
  const clear = async () => {
    try {
      const deleted = await clearUsage();
      setNotice(`已清空 ${deleted} 条记录。`);
      await load();
    } catch (error) {
      setProblem(problemFor(errorCode(error)));
    }
  };
  const copy = async () => {
    try {
      await copyAnonymousReport();
      setNotice('匿名报告已复制到剪贴板。');
    } catch (error) {
      setProblem(problemFor(errorCode(error)));
    }
  };
  return { summary, problem, notice, clear, copy };
}

// The counts in their order, each under its data field name.
const COUNTS: ReadonlyArray<{ field: 'launcherOpenedCount' | 'toolLaunchedCount' | 'captureCompletedCount' | 'failedEventCount'; title: string }> = [
  { field: 'launcherOpenedCount', title: '打开工作台' },
  { field: 'toolLaunchedCount', title: '工具启动' },
  { field: 'captureCompletedCount', title: '截图完成' },
  { field: 'failedEventCount', title: '失败动作' },
];

// Nothing at all was recorded: no count of any kind, not only no valid action (opening the workbench is
// counted but is no valid action).
const nothingRecorded = (summary: TrialSummary) =>
  summary.validActionCount === 0 && summary.activeDays === 0 && COUNTS.every(({ field }) => summary[field] === 0);

function Summary({ summary }: { summary: TrialSummary }) {
  return (
    <dl class="usage-summary">
      <div>
        <dt>最近 {summary.days} 天有效动作</dt>
        <dd data-field="validActionCount">{summary.validActionCount}</dd>
      </div>
      <div>
        <dt>活跃天数</dt>
        <dd data-field="activeDays">
          {summary.activeDays}/{summary.days}
        </dd>
      </div>
      {COUNTS.map(({ field, title }) => (
        <div key={field}>
          <dt>{title}</dt>
          <dd data-field={field}>{summary[field]}</dd>
        </div>
      ))}
    </dl>
  );
}

export function UsageSection() {
  const { summary, problem, notice, clear, copy } = useUsageSummary();
  return (
    <section class="settings-section panel" aria-labelledby="settings-usage">
      <h2 id="settings-usage">本地使用统计</h2>
      <p class="settings-hint">这些记录只保存在这台电脑上，不会自动上传。</p>
      {summary === null && !problem && <p class="settings-empty">正在读取…</p>}
      {summary && (nothingRecorded(summary) ? <p class="settings-empty">最近 {summary.days} 天还没有记录。</p> : <Summary summary={summary} />)}
      <div class="settings-actions">
        <Button onClick={() => void copy()}>复制匿名报告</Button>
        <Button tone="quiet" onClick={() => void clear()}>
          清空记录
        </Button>
      </div>
      {notice && (
        <p class="settings-notice" role="status">
          {notice}
        </p>
      )}
      <ProblemLine problem={problem} />
    </section>
  );
}
