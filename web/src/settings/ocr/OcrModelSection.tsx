// The local OCR models' card: their state and size, a progress bar with the bytes while they download and
// verify, install, and remove (which also pauses their automatic preparation at start-up; installing
// resumes it). While a preparation runs the card asks for the status twice a second.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../../bridge';
import { Row } from '../../settings-kit/parts';
import { usePoll } from '../../shown';
import { Button, ProblemLine, ProgressBar, useConfirm, type Problem } from '../../ui';
import { getLocalOcrStatus, installLocalOcrModels, removeLocalOcrModels, type LocalOcrStatus } from './api';
import { PHASE_TEXT, formatBytes, ocrProblemFor } from './messages';

const POLL_MS = 500;
const isWorking = (status: LocalOcrStatus | null) =>
  !!status && (status.phase === 'downloading' || status.phase === 'verifying' || status.phase === 'removing');

function useLocalOcrModels() {
  const [status, setStatus] = useState<LocalOcrStatus | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [pending, setPending] = useState<'install' | 'remove' | null>(null);
  const live = useRef(true);
  const refresh = () =>
    getLocalOcrStatus()
      .then((next) => live.current && setStatus(next))
      .catch((error) => {
        logFailure('reading the OCR model status')(error);
        if (live.current) setProblem(ocrProblemFor(errorCode(error)));
      });
  useEffect(() => {
    refresh();
    return () => {
      live.current = false;
    };
  }, []);
  // The status moves while the worker prepares (also a preparation the start-up began).
  usePoll(refresh, POLL_MS, { active: !!pending || isWorking(status), atStart: false });
  const run = (kind: 'install' | 'remove', call: () => Promise<LocalOcrStatus>) => {
    setPending(kind);
    setProblem(null);
    call()
      .then((next) => live.current && setStatus(next))
      .catch((error) => {
        logFailure(`the OCR model ${kind}`)(error);
        if (live.current) setProblem(ocrProblemFor(errorCode(error)));
        return refresh();
      })
      .finally(() => live.current && setPending(null));
  };
  return {
    status,
    problem,
    pending,
    install: () => run('install', installLocalOcrModels),
    remove: () => run('remove', removeLocalOcrModels),
  };
}

function statusLine(status: LocalOcrStatus): string {
  const size = formatBytes(status.downloadBytes);
  switch (status.phase) {
    case 'ready':
      return `已安装，占用 ${formatBytes(status.diskBytes)}。截图识别文字时优先使用。`;
    case 'missing':
      return `下载约 ${size}。未安装时使用系统自带的识别。`;
    case 'downloading':
      return `${formatBytes(status.downloadedBytes)} / ${size}`;
    case 'verifying':
      return status.downloadedBytes > 0 ? `已下载 ${formatBytes(status.downloadedBytes)}，正在校验并试识别…` : '正在校验模型并试识别…';
    case 'removing':
      return '正在删除模型文件…';
    case 'failed':
      return status.installed ? `模型仍可使用，占用 ${formatBytes(status.diskBytes)}。` : `下载约 ${size}。`;
  }
}

export function OcrModelSection() {
  const { status, problem, pending, install, remove } = useLocalOcrModels();
  const { ask, dialog } = useConfirm();
  const working = !!pending || isWorking(status);
  const askRemove = async () => {
    const yes = await ask({
      title: '删除文字识别模型？',
      text: '删除后截图识别文字会使用系统自带的识别，启动时也不再自动下载。随时可以重新安装。',
      confirmLabel: '删除',
      tone: 'danger',
    });
    if (yes) remove();
  };
  // A build without the models' download address: a neutral state, not a fault, with no button that cannot
  // work; text recognition goes on with the system's own.
  const unavailable = !!status && !status.installed && status.failureReason === 'model_download_source_invalid';
  const failure = status?.failureReason && !unavailable ? ocrProblemFor(status.failureReason) : null;
  return (
    <section class="settings-section panel" aria-labelledby="settings-ocr" data-testid="ocr-model-card">
      <h2 id="settings-ocr">文字识别模型</h2>
      {status && (
        <>
          <Row
            title={`本地识别模型 · ${unavailable ? '此版本不提供' : PHASE_TEXT[status.phase]}`}
            hint={unavailable ? '这个版本不能下载本地识别模型，截图识别文字使用系统自带的识别。' : statusLine(status)}
          >
            {unavailable ? null : status.installed && status.phase !== 'removing' ? (
              <Button onClick={askRemove} disabled={working} tone="quiet">
                删除
              </Button>
            ) : (
              <Button onClick={install} disabled={working} tone="primary">
                {status.phase === 'failed' ? '重新安装' : pending === 'install' ? '安装中…' : '安装'}
              </Button>
            )}
          </Row>
          {(status.phase === 'downloading' || status.phase === 'verifying') && (
            <div class="settings-ocr-progress">
              <ProgressBar
                label="模型下载进度"
                value={status.downloadedBytes}
                max={status.phase === 'downloading' ? status.downloadBytes : undefined}
              />
            </div>
          )}
          {!unavailable && (
            <Row
              title="启动时自动准备"
              hint={status.autoPreparePaused ? '已暂停：删除模型后不会在启动时重新下载。安装后恢复。' : '启动时在后台下载并校验缺少的模型。'}
            >
              <span class="settings-ocr-paused">{status.autoPreparePaused ? '已暂停' : '开启'}</span>
            </Row>
          )}
          {failure && status.phase === 'failed' && <ProblemLine problem={failure} alert={false} />}
        </>
      )}
      {/* The failed installation's answer is the status's failure too: it is said once. */}
      <ProblemLine problem={problem && !unavailable && (status?.phase !== 'failed' || problem.text !== failure?.text) ? problem : null} />
      {dialog}
    </section>
  );
}
