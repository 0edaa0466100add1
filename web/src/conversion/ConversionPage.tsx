// The workbench's conversion page: the chosen files, the two modes (images in the program, more formats in
// the converter worker), the run's progress with its cancel, the outputs that open in their folder, the
// components' summary and the drag gesture's switch.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { usePoll } from '../shown';
import { Button, List, ListRow, ListRowButton, ProblemLine, ProgressBar, Segmented, Switch, type Problem } from '../ui';
import * as conversion from './api';
import {
  baseName,
  failedOf,
  FINAL_KINDS,
  formatSize,
  isImageName,
  NOT_OFFERED,
  outputsOf,
  preparationIds,
  preparationText,
  problemFor,
  STATUS_UNREADABLE,
} from './messages';
import './conversion.css';

export const POLL_MS = 750;

type Mode = 'image' | 'more';
const MODES: ReadonlyArray<{ value: Mode; label: string }> = [
  { value: 'image', label: '图片转换' },
  { value: 'more', label: '更多格式' },
];
const IMAGE_TARGETS = [
  { id: 'png', name: 'PNG' },
  { id: 'jpg', name: 'JPG' },
  { id: 'webp', name: 'WEBP' },
];

function useConversion() {
  const [status, setStatus] = useState<conversion.ConversionStatus | null>(null);
  const [last, setLast] = useState<conversion.ConversionMessage | null>(null);
  const [running, setRunning] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [preparing, setPreparing] = useState(false);
  const [prepared, setPrepared] = useState(false);
  const runningRef = useRef(false);
  // Only the newest read is shown: a poll sent while the run was busy can answer after the run's final
  // message (and the read that follows it), and would put the busy status back over the result.
  const reading = useRef(0);

  const read = () => {
    const ticket = ++reading.current;
    return conversion.getStatus().then(
      (next) => {
        if (ticket !== reading.current) return next;
        setStatus(next);
        if (!runningRef.current || next.last) setLast(next.last);
        if (!next.busy && runningRef.current && next.last && FINAL_KINDS.has(next.last.kind)) finish(next.last);
        return next;
      },
      (error: unknown) => {
        logFailure('reading the conversion status')(error);
        if (ticket === reading.current) setProblem({ text: STATUS_UNREADABLE });
        return null;
      },
    );
  };

  const finish = (message: conversion.ConversionMessage) => {
    runningRef.current = false;
    setRunning(false);
    setPreparing(false);
    if (message.kind === 'prepared') setPrepared(true);
    if (message.kind === 'error' && message.code) setProblem(problemFor(message.code));
  };

  // A run started elsewhere (the donut) while the page is open shows here as soon as it is announced.
  useEffect(() => conversion.onChanged(() => void read()), []);
  useEffect(() => {
    void read().then((first) => {
      // The switch follows the setting in force, which the status carries too.
      if (first)
        conversion.getGesture().then(
          (enabled) => setStatus((current) => (current ? { ...current, gestureEnabled: enabled } : current)),
          logFailure('reading the drag gesture setting'),
        );
    });
  }, []);
  // While a run is busy the status is read again every 750 ms, while the page is shown.
  usePoll(read, POLL_MS, { active: running || !!status?.busy, atStart: false });

  const start = (target: string, advanced: boolean) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setProblem(null);
    setLast({ kind: 'starting' });
    conversion
      .run(target, advanced, (message) => {
        setLast(message);
        if (FINAL_KINDS.has(message.kind)) {
          finish(message);
          void read();
        }
      })
      .catch((error: unknown) => {
        runningRef.current = false;
        setRunning(false);
        setProblem(problemFor(errorCode(error)));
      });
  };

  const prepare = (ids: string[]) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setPreparing(true);
    setPrepared(false);
    setProblem(null);
    setLast({ kind: 'starting' });
    conversion
      .prepare(ids, (message) => {
        setLast(message);
        if (FINAL_KINDS.has(message.kind)) {
          finish(message);
          void read();
        }
      })
      .catch((error: unknown) => {
        runningRef.current = false;
        setRunning(false);
        setPreparing(false);
        setProblem(problemFor(errorCode(error)));
      });
  };

  return { status, setStatus, last, setLast, running, preparing, prepared, problem, setProblem, read, start, prepare };
}

export function ConversionPage() {
  const { status, setStatus, last, setLast, running, preparing, prepared, problem, setProblem, start, prepare } =
    useConversion();
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [mode, setMode] = useState<Mode>('image');
  const [formats, setFormats] = useState<{ id: string; name: string }[] | null>(null);
  const files = status?.files ?? [];
  const core = status?.components.find((c) => c.id === 'core');

  // The staged selection of the donut's "more" segment opens the advanced mode.
  useEffect(() => {
    if (status?.last?.kind === 'selection' && status.last.advanced) setMode('more');
  }, [status?.last?.kind]);
  useEffect(() => {
    if (last?.kind === 'formats') setFormats(Array.isArray(last.formats) ? last.formats : []);
  }, [last]);

  const choose = () => {
    setProblem(null);
    conversion.selectFiles().then(
      (chosen) => {
        setStatus((current) => (current ? { ...current, files: chosen, last: null } : current));
        setLast(null);
        setFormats(null);
        setMode(chosen.some((file) => !isImageName(file.name)) ? 'more' : 'image');
      },
      (error: unknown) => setProblem(problemFor(errorCode(error))),
    );
  };
  const stop = () => conversion.cancel().catch((error: unknown) => setProblem(problemFor(errorCode(error))));
  const open = (index: number) =>
    conversion.openResult(index).catch((error: unknown) => setProblem(problemFor(errorCode(error))));
  const switchGesture = (enabled: boolean) =>
    conversion.setGesture(enabled).then(
      (now) => setStatus((current) => (current ? { ...current, gestureEnabled: now } : current)),
      (error: unknown) => setProblem(problemFor(errorCode(error))),
    );

  const outputs = outputsOf(last);
  const failed = failedOf(last);
  const progress = typeof last?.progress === 'number' ? last.progress : 0;
  const components = status?.components ?? [];
  const toPrepare = preparationIds(components, chosen);
  const prepareBytes = components.filter((c) => toPrepare.includes(c.id)).reduce((sum, c) => sum + c.downloadBytes, 0);
  const chooseComponent = (id: string, on: boolean) =>
    setChosen((current) => {
      const next = new Set(current);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  return (
    <div class="conversion-page">
      <section class="panel conversion-section" aria-label="选择文件">
        <div class="conversion-heading">
          <h2>{files.length > 0 ? `已选 ${files.length} 个文件` : '文件'}</h2>
          {files.length > 0 && (
            <Button disabled={running} onClick={choose}>
              选择文件
            </Button>
          )}
        </div>
        {files.length === 0 ? (
          <div class="conversion-drop">
            <Button tone="primary" disabled={running} onClick={choose}>
              选择要转换的文件
            </Button>
            <p class="conversion-drop-hint">每批最多100个</p>
          </div>
        ) : (
          <ul class="conversion-files">
            {files.map((file, i) => (
              <li key={`${i}-${file.path}`} title={file.path}>
                {file.name}
              </li>
            ))}
          </ul>
        )}
      </section>

      <section class="panel conversion-section" aria-label="转换方式">
        <Segmented<Mode> label="转换方式" value={mode} options={MODES} onChange={setMode} />
        {mode === 'image' ? (
          <div class="conversion-targets">
            <p class="conversion-note">无需下载组件</p>
            <div class="conversion-buttons">
              {IMAGE_TARGETS.map((target) => (
                <Button key={target.id} tone="primary" disabled={running || files.length === 0} onClick={() => start(target.id, false)}>
                  {target.name}
                </Button>
              ))}
            </div>
          </div>
        ) : (
          <div class="conversion-targets">
            {formats === null ? (
              <Button disabled={running || files.length === 0 || !core?.installed} onClick={() => start('__inspect', true)}>
                识别可转换格式
              </Button>
            ) : formats.length === 0 ? (
              <p class="conversion-note">这些文件暂时没有可转换的格式</p>
            ) : (
              <div class="conversion-buttons">
                {formats.map((format) => (
                  <Button key={format.id} tone="primary" disabled={running} onClick={() => start(format.id, true)}>
                    {format.name}
                  </Button>
                ))}
              </div>
            )}
          </div>
        )}
        {/* A run of the page's own, or one the donut started that the status shows busy. */}
        {(running || status?.busy) && !preparing && (
          <div class="conversion-progress">
            <ProgressBar value={progress} max={1} label="转换进度" />
            <span class="conversion-progress-text">{last?.kind === 'starting' ? '正在处理…' : `${Math.round(progress * 100)}%`}</span>
            <Button onClick={stop}>取消</Button>
          </div>
        )}
        <ProblemLine problem={problem} />
      </section>

      {(outputs.length > 0 || failed.length > 0) && (
        <section class="panel conversion-section" aria-label="转换结果">
          <h2>转换结果</h2>
          <List>
            {outputs.map((output) => (
              <ListRow key={`${output.index}-${output.path}`} class="conversion-output">
                <ListRowButton title={baseName(output.path)} detail="在文件夹中显示" onClick={() => open(output.index)} />
              </ListRow>
            ))}
          </List>
          {failed.map((entry) => (
            <p key={entry.source} class="conversion-failed">
              {baseName(entry.source)}：{entry.text}
            </p>
          ))}
        </section>
      )}

      <section class="panel conversion-section conversion-summary" aria-label="转换组件">
        {core?.installed && !preparing ? (
          <p>
            <strong>高级转换已就绪</strong>
            <span class="conversion-note">可离线使用</span>
          </p>
        ) : (
          <p>
            <strong>准备更多格式</strong>
            {core && !core.installed && <span class="conversion-note">{formatSize(core.downloadBytes)}</span>}
          </p>
        )}
        <ul class="conversion-components">
          {components
            .filter((c) => !NOT_OFFERED.has(c.id))
            .map((c) => (
              <li key={c.id}>
                <span class="conversion-component">
                  <Switch
                    label={c.name}
                    checked={c.installed || chosen.has(c.id)}
                    disabled={c.installed || running}
                    onChange={(on) => chooseComponent(c.id, on)}
                  />
                  <span>{c.name}</span>
                </span>
                <span class="conversion-note">{c.installed ? '已就绪' : formatSize(c.downloadBytes)}</span>
              </li>
            ))}
        </ul>
        {preparing ? (
          <div class="conversion-progress">
            {last?.kind === 'preparing' && (
              <ProgressBar value={last.downloadedBytes ?? 0} max={Math.max(last.totalBytes ?? 0, 1)} label="下载进度" />
            )}
            <span class="conversion-progress-text">
              {preparationText(last)}
              {last?.kind === 'preparing' &&
                ` ${formatSize(last.downloadedBytes ?? 0)} / ${formatSize(last.totalBytes ?? 0)}`}
            </span>
            <Button onClick={stop}>取消</Button>
          </div>
        ) : (
          toPrepare.length > 0 && (
            <Button tone="primary" disabled={running || !status} onClick={() => prepare(toPrepare)}>
              {`下载并准备 ${formatSize(prepareBytes)}`}
            </Button>
          )
        )}
        {prepared && !preparing && <p class="conversion-note conversion-prepared">已准备好，可识别文件格式</p>}
      </section>

      <section class="panel conversion-section conversion-gesture" aria-label="拖拽转换">
        <div>
          <h2>拖拽转换</h2>
          <p class="conversion-note">拖动文件时按住 Ctrl，松开到圆环上即可转换</p>
        </div>
        <Switch label="拖拽转换" checked={status?.gestureEnabled ?? true} disabled={!status} onChange={switchGesture} />
      </section>
    </div>
  );
}
