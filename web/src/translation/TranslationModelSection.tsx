// The settings page's card for the local translation models: what is installed, how much it takes, a
// bar while the models are prepared or removed, and the install and remove buttons.
import { Button, ProblemLine, ProgressBar } from '../ui';
import { PHASE_WORDS, megabytes } from './messages';
import { useTranslationModels } from './useTranslationModels';
import './translation.css';

export function TranslationModelSection() {
  const { status, busy, notice, problem, install, remove } = useTranslationModels();
  const phase = status?.phase ?? 'missing';
  const working = busy || phase === 'preparing' || phase === 'removing';
  return (
    <section class="settings-section panel translation-models" aria-labelledby="settings-translation-models">
      <h2 id="settings-translation-models">本地翻译</h2>
      <div class="translation-models-head">
        <div class="translation-models-text">
          <span class="translation-models-title">{status?.provider ?? 'Firefox 本地翻译'}</span>
          <span class="translation-models-hint">英文与简体中文互译，离线运行；模型从 Tavolet 的服务下载。</span>
        </div>
        <span class={`translation-models-phase translation-models-phase-${phase}`} role="status">
          {status ? PHASE_WORDS[phase] : '正在读取…'}
        </span>
      </div>
      <p class="translation-models-size">
        下载约 {megabytes(status?.downloadBytes ?? 75_000_000)}
        {status && status.diskBytes > 0 && ` · 已占用 ${megabytes(status.diskBytes)}`}
      </p>
      {working && (
        <ProgressBar value={0} label={phase === 'removing' ? '正在删除翻译模型' : `正在下载并校验翻译模型（约 ${megabytes(status?.downloadBytes ?? 75_000_000)}）`} />
      )}
      <div class="translation-models-actions">
        <Button tone="primary" onClick={install} disabled={working || (status?.installed && phase === 'ready')}>
          {phase === 'failed' ? '重新下载' : '下载模型'}
        </Button>
        <Button tone="quiet" onClick={remove} disabled={working || !status || (!status.installed && status.diskBytes === 0 && phase !== 'failed')}>
          删除模型
        </Button>
      </div>
      {notice && <p class="translation-models-notice" role="status">{notice}</p>}
      <ProblemLine problem={problem} />
    </section>
  );
}
