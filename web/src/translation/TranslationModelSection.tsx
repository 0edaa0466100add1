// The settings page's card for the local translation models, beside the text recognition models: what is
// installed and how much it takes, a bar while the models are prepared or removed, install and remove.
import { Button, ProblemLine, ProgressBar, useConfirm } from '../ui';
import { Row } from '../settings-kit/parts';
import type { LocalTranslationStatus } from './api';
import { cannotDownload, megabytes, NO_DOWNLOAD_TEXT, PHASE_WORDS } from './messages';
import { useTranslationModels } from './useTranslationModels';
import './translation.css';

function statusLine(status: LocalTranslationStatus): string {
  const size = megabytes(status.downloadBytes);
  switch (status.phase) {
    case 'ready':
      return `已安装，占用 ${megabytes(status.diskBytes)}。英文与简体中文互译，离线运行。`;
    case 'preparing':
      return `正在下载并校验模型（约 ${size}），完成后即可翻译…`;
    case 'removing':
      return '正在删除模型文件…';
    case 'failed':
      return status.diskBytes > 0 ? `下载约 ${size}，已保留 ${megabytes(status.diskBytes)}，重试时接着下载。` : `下载约 ${size}。`;
    default:
      return `下载约 ${size}。模型从 Tavolet 的服务下载，安装后截图可离线翻译。`;
  }
}

export function TranslationModelSection() {
  const { status, busy, notice, problem, install, remove } = useTranslationModels();
  const { ask, dialog } = useConfirm();
  const working = busy || status?.phase === 'preparing' || status?.phase === 'removing';
  // A build without the models' download address: said plainly, with no button that cannot work.
  const unavailable = !!status && cannotDownload(status);
  const askRemove = async () => {
    const yes = await ask({
      title: '删除翻译模型？',
      text: '删除后截图不能再离线翻译，随时可以重新下载。',
      confirmLabel: '删除',
      tone: 'danger',
    });
    if (yes) remove();
  };
  return (
    <section class="settings-section panel translation-models" aria-labelledby="settings-translation-models" data-testid="translation-model-card">
      <h2 id="settings-translation-models">翻译模型</h2>
      {status && (
        <>
          <Row
            title={`英中离线翻译 · ${unavailable ? '此版本不提供' : (PHASE_WORDS[status.phase] ?? status.phase)}`}
            hint={unavailable ? NO_DOWNLOAD_TEXT : statusLine(status)}
          >
            {!unavailable && !(status.installed && status.phase === 'ready') && (
              <Button onClick={install} disabled={working} tone="primary">
                {status.phase === 'failed' ? '重新下载' : status.phase === 'preparing' ? '下载中…' : '下载'}
              </Button>
            )}
            {/* Files on disk can be removed whatever state they are in, also after a failed or partial download. */}
            {((status.installed && status.phase === 'ready') || (status.diskBytes > 0 && !working)) && (
              <Button onClick={askRemove} disabled={working} tone="quiet">
                删除
              </Button>
            )}
          </Row>
          {working && (
            <div class="translation-models-progress">
              <ProgressBar value={0} label={status.phase === 'removing' ? '正在删除翻译模型' : '翻译模型下载进度'} />
            </div>
          )}
        </>
      )}
      {notice && (
        <p class="translation-models-notice" role="status">
          {notice}
        </p>
      )}
      <ProblemLine problem={unavailable ? null : problem} />
      {dialog}
    </section>
  );
}
