// The result card while the conversion runs and after it ends: the message, the files, the progress bar,
// and the buttons that open the conversion page, cancel the run or put the card away.
import { useState } from 'preact/hooks';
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
      <button type="button" class="donut-close" aria-label="关闭提示" onClick={() => act('dismiss')}>
        <svg viewBox="0 0 20 20" aria-hidden="true">
          <path d="M6 6l8 8 M14 6l-8 8" />
        </svg>
      </button>
      <p class="donut-card-message">{view.message}</p>
      <p class="donut-card-files">{files}</p>
      {view.phase === 'running' && view.progress !== null && (
        <div class="donut-progress" role="progressbar" aria-label="转换进度" aria-valuemin={0} aria-valuemax={100}
          aria-valuenow={Math.round(view.progress * 100)}>
          <div class="donut-progress-fill" style={{ width: `${Math.round(view.progress * 100)}%` }} />
        </div>
      )}
      {failed === view.session && <p class="donut-card-problem">操作未完成，请重试</p>}
      <div class="donut-card-actions">
        {view.phase === 'running' && (
          <button type="button" class="donut-button" onClick={() => act('cancel')}>
            取消
          </button>
        )}
        <button type="button" class="donut-button donut-primary" onClick={() => act('open')}>
          {view.phase === 'done' ? '查看结果' : '查看任务'}
        </button>
      </div>
    </section>
  );
}
