// The global shortcuts: each action's combination and whether it is in force, its recording and its reset.
import { Button, ProblemLine, type Problem } from '../ui';
import { displayAccelerator } from './accelerator';
import type { ShortcutView } from './api';
import { useShortcuts } from './useShortcuts';

// What is true of each binding: in force, held by something else, or not in force at all.
const STATUS_TEXT: Record<ShortcutView['registrationStatus'], string> = {
  registered: '已生效',
  unavailable: '暂不可用',
  conflict: '有冲突',
};

function ShortcutRow({
  view,
  recording,
  problem,
  onRecord,
  onReset,
}: {
  view: ShortcutView;
  recording: boolean;
  problem: Problem | null;
  onRecord: () => void;
  onReset: () => void;
}) {
  return (
    <div class="shortcut-row" data-action={view.actionId} data-recording={recording ? 'true' : 'false'}>
      <div class="settings-row-text">
        <span class="settings-row-title">{view.label}</span>
        <span class={`shortcut-status shortcut-status-${view.registrationStatus}`}>{STATUS_TEXT[view.registrationStatus]}</span>
      </div>
      <div class="shortcut-controls">
        {recording ? (
          <kbd class="shortcut-keys shortcut-keys-recording">请按下新的组合键，Esc 取消</kbd>
        ) : (
          <kbd class="shortcut-keys" data-accelerator={view.accelerator}>
            {displayAccelerator(view.accelerator)}
          </kbd>
        )}
        <Button onClick={onRecord} disabled={recording}>
          录制
        </Button>
        <Button tone="quiet" onClick={onReset} title={`恢复为 ${displayAccelerator(view.defaultAccelerator)}`}>
          恢复默认
        </Button>
      </div>
      {view.registrationStatus === 'conflict' && !problem && (
        <ProblemLine alert={false} problem={{ text: '这个快捷键没能生效，可能被其他程序占用了，请换一个组合键。' }} />
      )}
      <ProblemLine problem={problem} />
    </div>
  );
}

export function ShortcutSection() {
  const { views, recording, problems, listProblem, startRecording, reset } = useShortcuts();
  return (
    <section class="settings-section panel" aria-labelledby="settings-shortcuts">
      <h2 id="settings-shortcuts">快捷键</h2>
      {views === null && !listProblem && <p class="settings-empty">正在读取快捷键…</p>}
      <ProblemLine problem={listProblem} />
      {views?.map((view) => (
        <ShortcutRow
          key={view.actionId}
          view={view}
          recording={recording === view.actionId}
          problem={problems[view.actionId] ?? null}
          onRecord={() => void startRecording(view.actionId)}
          onReset={() => void reset(view.actionId)}
        />
      ))}
      <p class="settings-hint">组合键需要包含 Ctrl、Alt、Shift 或 Super；语音输入也可以只用右 Alt 键。</p>
    </section>
  );
}
