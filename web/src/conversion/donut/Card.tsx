// The result card while the conversion runs and after it ends: the message, the files, the progress bar,
// and the buttons that open the conversion page, cancel the run or put the card away.
import { useState } from 'preact/hooks';
import { Button, IconButton, ProblemLine, ProgressBar } from '../../ui';
import { donutAction, type DonutAction, type DonutView } from './api';

export function Card({ view }: { view: DonutView }) {
  const [failed, setFailed] = useState<number | null>(null);
  const act = (action: DonutAction) =>
    donutAction(view.session, action).then(
      () => setFailed(null),
      () => setFailed(view.session),
    );
  const files = `${view.count > 1 ? `${view.count} 个文件 · ` : ''}${view.filename}`;
  return (
    <section class={`donut-card donut-card-${view.phase}`} role="status">
      <span class="donut-close">
        <IconButton label="关闭提示" tone="danger" onClick={() => act('dismiss')}>
          <path d="M6 6l8 8 M14 6l-8 8" />
        </IconButton>
      </span>
      <p class="donut-card-message">{view.message}</p>
      <p class="donut-card-files">{files}</p>
      {view.phase === 'running' && view.progress !== null && (
        <ProgressBar label="转换进度" value={Math.round(view.progress * 100)} max={100} />
      )}
      <ProblemLine problem={failed === view.session ? { text: '操作未完成，请重试' } : null} />
      <div class="donut-card-actions">
        {view.phase === 'running' && <Button onClick={() => act('cancel')}>取消</Button>}
        <Button tone="primary" onClick={() => act('open')}>
          {view.phase === 'done' ? '查看结果' : '查看任务'}
        </Button>
      </div>
    </section>
  );
}
