// The settings page of the workbench: appearance (applied live), the capture setting, the global shortcuts
// with their recording, and the local usage summary. Every change is saved at once; the page shows what the
// native side stored.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { BridgeError, invoke } from '../bridge';
import { AccountSection } from '../account/AccountSection';
import { AiProviderSection } from '../aiprovider/AiProviderSection';
import { Button, Segmented, Slider, Switch } from '../ui/controls';
import { composeAccelerator, displayAccelerator } from './accelerator';
import {
  applyAppearance,
  CORNER_OPTIONS,
  DEFAULT_APPEARANCE,
  THEME_OPTIONS,
  type WorkbenchAppearance,
} from './appearance';
import { problemFor, shortcutProblemFor, type Problem } from './messages';
import './settings.css';

interface ShortcutView {
  actionId: string;
  label: string;
  accelerator: string;
  defaultAccelerator: string;
  registrationStatus: 'unavailable' | 'registered' | 'conflict';
}

interface TrialSummary {
  days: number;
  activeDays: number;
  validActionCount: number;
  launcherOpenedCount: number;
  toolLaunchedCount: number;
  captureCompletedCount: number;
  failedEventCount: number;
  daily: { dayStartMs: number; validActionCount: number }[];
}

const VOICE_ACTION = 'voice_input_toggle';
const STATUS_TEXT: Record<ShortcutView['registrationStatus'], string> = {
  registered: '已生效',
  unavailable: '未生效',
  conflict: '冲突',
};

const codeOf = (error: unknown) => (error instanceof BridgeError ? error.code : String(error));

function ProblemLine({ problem }: { problem: Problem | null }) {
  if (!problem) return null;
  return (
    <p class="settings-problem" role="alert">
      {problem.text}
      {problem.code && <small class="settings-code">{problem.code}</small>}
    </p>
  );
}

function Row({ title, hint, children }: { title: string; hint?: string; children: ComponentChildren }) {
  return (
    <div class="settings-row">
      <div class="settings-row-text">
        <span class="settings-row-title">{title}</span>
        {hint && <span class="settings-row-hint">{hint}</span>}
      </div>
      <div class="settings-row-control">{children}</div>
    </div>
  );
}

function AppearanceSection() {
  const [appearance, setAppearance] = useState<WorkbenchAppearance>(DEFAULT_APPEARANCE);
  const stored = useRef<WorkbenchAppearance>(DEFAULT_APPEARANCE);
  const [problem, setProblem] = useState<Problem | null>(null);

  useEffect(() => {
    invoke<WorkbenchAppearance>('get_workbench_appearance')
      .then((value) => {
        stored.current = value;
        setAppearance(value);
        applyAppearance(value);
      })
      .catch((error) => setProblem(problemFor(codeOf(error))));
  }, []);

  const preview = (next: WorkbenchAppearance) => {
    setAppearance(next);
    applyAppearance(next);
  };
  const save = (next: WorkbenchAppearance) => {
    preview(next);
    invoke<WorkbenchAppearance>('save_workbench_appearance', { appearance: next })
      .then((value) => {
        stored.current = value;
        setProblem(null);
        preview(value);
      })
      .catch((error) => {
        setProblem(problemFor(codeOf(error)));
        preview(stored.current);
      });
  };

  return (
    <section class="settings-section" aria-labelledby="settings-appearance">
      <h2 id="settings-appearance">外观</h2>
      <Row title="主题">
        <Segmented label="主题" value={appearance.theme} options={THEME_OPTIONS} onChange={(theme) => save({ ...appearance, theme })} />
      </Row>
      <Row title="不透明度">
        <Slider
          label="不透明度"
          min={50}
          max={100}
          step={1}
          unit="%"
          value={appearance.opacity}
          onInput={(opacity) => preview({ ...appearance, opacity })}
          onCommit={(opacity) => save({ ...appearance, opacity })}
        />
      </Row>
      <Row title="缩放">
        <Slider
          label="缩放"
          min={75}
          max={150}
          step={5}
          unit="%"
          value={appearance.scale}
          onInput={(scale) => setAppearance({ ...appearance, scale })}
          onCommit={(scale) => save({ ...appearance, scale })}
        />
      </Row>
      <Row title="圆角">
        <Segmented
          label="圆角"
          value={appearance.cornerStyle}
          options={CORNER_OPTIONS}
          onChange={(cornerStyle) => save({ ...appearance, cornerStyle })}
        />
      </Row>
      <Row title="减少动效" hint="关闭界面里的过渡和动画。">
        <Switch label="减少动效" checked={appearance.reduceMotion} onChange={(reduceMotion) => save({ ...appearance, reduceMotion })} />
      </Row>
      <ProblemLine problem={problem} />
    </section>
  );
}

function CaptureSection() {
  const [keep, setKeep] = useState(true);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    invoke<{ keepWindowsVisible: boolean }>('get_capture_settings')
      .then((value) => setKeep(value.keepWindowsVisible))
      .catch((error) => setProblem(problemFor(codeOf(error))));
  }, []);
  const save = (next: boolean) => {
    const before = keep;
    setKeep(next);
    invoke<{ keepWindowsVisible: boolean }>('save_capture_settings', { settings: { keepWindowsVisible: next } })
      .then((value) => {
        setKeep(value.keepWindowsVisible);
        setProblem(null);
      })
      .catch((error) => {
        setKeep(before);
        setProblem(problemFor(codeOf(error)));
      });
  };
  return (
    <section class="settings-section" aria-labelledby="settings-capture">
      <h2 id="settings-capture">截图</h2>
      <Row title="截图时保持窗口可见" hint="关闭后，开始截图时会先隐藏工作台、快捷 AI、健康提醒、截图结果和贴图。">
        <Switch label="截图时保持窗口可见" checked={keep} onChange={save} />
      </Row>
      <ProblemLine problem={problem} />
    </section>
  );
}

function ShortcutSection() {
  const [views, setViews] = useState<ShortcutView[] | null>(null);
  const [recording, setRecording] = useState<string | null>(null);
  const recordingRef = useRef<string | null>(null);
  const [problems, setProblems] = useState<Record<string, Problem | null>>({});
  const [listProblem, setListProblem] = useState<Problem | null>(null);

  const showProblem = (actionId: string, problem: Problem | null) => setProblems((all) => ({ ...all, [actionId]: problem }));
  const reload = () =>
    invoke<ShortcutView[]>('get_shortcut_settings')
      .then((list) => {
        setViews(list);
        setListProblem(null);
      })
      .catch((error) => setListProblem(problemFor(codeOf(error))));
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
      await invoke('end_shortcut_recording');
      return true;
    } catch (error) {
      showProblem(actionId, problemFor(codeOf(error)));
      void reload();
      return false;
    }
  };

  const startRecording = async (actionId: string) => {
    if (recordingRef.current) await endRecording();
    showProblem(actionId, null);
    try {
      await invoke('begin_shortcut_recording');
    } catch (error) {
      showProblem(actionId, problemFor(codeOf(error)));
      return;
    }
    recordingRef.current = actionId;
    setRecording(actionId);
  };

  const setBinding = async (actionId: string, accelerator: string) => {
    if (!(await endRecording())) return;
    try {
      replace(await invoke<ShortcutView>('set_shortcut_binding', { actionId, accelerator }));
    } catch (error) {
      showProblem(actionId, shortcutProblemFor(codeOf(error)));
      void reload();
    }
  };

  const reset = async (actionId: string) => {
    await endRecording();
    showProblem(actionId, null);
    try {
      replace(await invoke<ShortcutView>('reset_shortcut_binding', { actionId }));
    } catch (error) {
      showProblem(actionId, shortcutProblemFor(codeOf(error)));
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

  return (
    <section class="settings-section" aria-labelledby="settings-shortcuts">
      <h2 id="settings-shortcuts">快捷键</h2>
      {views === null && !listProblem && <p class="settings-empty">正在读取快捷键…</p>}
      <ProblemLine problem={listProblem} />
      {views?.map((view) => {
        const isRecording = recording === view.actionId;
        return (
          <div class="shortcut-row" data-action={view.actionId} data-recording={isRecording ? 'true' : 'false'}>
            <div class="settings-row-text">
              <span class="settings-row-title">{view.label}</span>
              <span class={`shortcut-status shortcut-status-${view.registrationStatus}`}>
                {STATUS_TEXT[view.registrationStatus]}
              </span>
            </div>
            <div class="shortcut-controls">
              {isRecording ? (
                <kbd class="shortcut-keys shortcut-keys-recording">请按下新的组合键，Esc 取消</kbd>
              ) : (
                <kbd class="shortcut-keys" data-accelerator={view.accelerator}>
                  {displayAccelerator(view.accelerator)}
                </kbd>
              )}
              <Button onClick={() => void startRecording(view.actionId)} disabled={isRecording}>
                录制
              </Button>
              <Button tone="quiet" onClick={() => void reset(view.actionId)} title={`恢复为 ${displayAccelerator(view.defaultAccelerator)}`}>
                恢复默认
              </Button>
            </div>
            {view.registrationStatus === 'conflict' && !problems[view.actionId] && (
              <p class="settings-problem">这个快捷键没能生效，可能被其他程序占用了，请换一个组合键。</p>
            )}
            <ProblemLine problem={problems[view.actionId] ?? null} />
          </div>
        );
      })}
      <p class="settings-hint">组合键需要包含 Ctrl、Alt、Shift 或 Win；语音输入也可以只用右 Alt 键。</p>
    </section>
  );
}

function UsageSection() {
  const [summary, setSummary] = useState<TrialSummary | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const load = () =>
    invoke<TrialSummary>('get_local_trial_summary')
      .then((value) => {
        setSummary(value);
        setProblem(null);
      })
      .catch((error) => setProblem(problemFor(codeOf(error))));
  useEffect(() => {
    void load();
  }, []);
  const clear = async () => {
    try {
      const deleted = await invoke<number>('clear_local_trial_events');
      setNotice(`已清空 ${deleted} 条记录。`);
      await load();
    } catch (error) {
      setProblem(problemFor(codeOf(error)));
    }
  };
  const copy = async () => {
    try {
      await invoke('copy_anonymous_trial_report');
      setNotice('匿名报告已复制到剪贴板。');
    } catch (error) {
      setProblem(problemFor(codeOf(error)));
    }
  };
  return (
    <section class="settings-section" aria-labelledby="settings-usage">
      <h2 id="settings-usage">本地使用统计</h2>
      <p class="settings-hint">这些记录只保存在这台电脑上，不会自动上传。</p>
      {summary === null && !problem && <p class="settings-empty">正在读取…</p>}
      {summary && (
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
          <div>
            <dt>打开工作台</dt>
            <dd data-field="launcherOpenedCount">{summary.launcherOpenedCount}</dd>
          </div>
          <div>
            <dt>工具启动</dt>
            <dd data-field="toolLaunchedCount">{summary.toolLaunchedCount}</dd>
          </div>
          <div>
            <dt>截图完成</dt>
            <dd data-field="captureCompletedCount">{summary.captureCompletedCount}</dd>
          </div>
          <div>
            <dt>失败动作</dt>
            <dd data-field="failedEventCount">{summary.failedEventCount}</dd>
          </div>
        </dl>
      )}
      {summary && summary.validActionCount === 0 && <p class="settings-empty">最近 7 天还没有记录。</p>}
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

export function SettingsPage() {
  return (
    <div class="settings-page">
      <AppearanceSection />
      <CaptureSection />
      <ShortcutSection />
      <AccountSection />
      <AiProviderSection />
      <UsageSection />
    </div>
  );
}

// The workbench follows the stored appearance from its first paint, whichever page it shows.
export function applyStoredAppearance(): void {
  invoke<WorkbenchAppearance>('get_workbench_appearance')
    .then((value) => applyAppearance(value))
    .catch(() => {});
}
