// The capture editor's translation of the recognised lines: each line with its translation beside it and
// a copy button, the direction switchable, and the models' absence said in words.
import { useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { EmptyState, IconButton, ProblemLine, ProgressBar, Segmented, type Problem } from '../ui';
import { copyText, type TargetLanguage } from './api';
import { cannotDownload, NO_DOWNLOAD_TEXT, translationProblemFor } from './messages';
import { useLineTranslation } from './useLineTranslation';
import './translation.css';

const DIRECTIONS: ReadonlyArray<{ value: TargetLanguage; label: string }> = [
  { value: 'zh-Hans', label: '英 → 中' },
  { value: 'en', label: '中 → 英' },
];
const COPY_ICON = 'M7 3h8a2 2 0 0 1 2 2v8M4 7h8a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1z';
const LANGUAGE_ICON = 'M3 5h8M7 3v2m-2.5 0c.5 3 2.5 5.5 5 7M9.5 5c-.5 3-2.5 5.5-5.5 7M11 17l3.5-8 3.5 8m-6-2.5h5';

export function TranslatePanel({ sessionId, lines }: { sessionId: string; lines: readonly string[] }) {
  const { target, setTarget, status, available, results, working, problem } = useLineTranslation(sessionId, lines);
  const [copyProblem, setCopyProblem] = useState<Problem | null>(null);
  const [copied, setCopied] = useState<number | null>(null);
  const copy = (text: string, index: number) => {
    setCopyProblem(null);
    copyText(text)
      .then(() => setCopied(index))
      .catch((error) => setCopyProblem(translationProblemFor(errorCode(error))));
  };

  return (
    <div class="translate-panel" aria-label="翻译">
      <div class="translate-panel-head">
        <Segmented label="翻译方向" value={target} options={DIRECTIONS} onChange={setTarget} />
        {working && <ProgressBar value={0} label="正在翻译" />}
      </div>
      {status && !available && (
        <EmptyState
          icon={LANGUAGE_ICON}
          title={cannotDownload(status) ? '此版本不提供离线翻译' : status.phase === 'preparing' ? '翻译模型正在准备' : '翻译模型尚未安装'}
          text={
            cannotDownload(status)
              ? NO_DOWNLOAD_TEXT
              : status.phase === 'preparing'
                ? '下载并校验完成后即可翻译，请稍候。'
                : '请在设置的“翻译模型”里下载模型后再翻译。'
          }
        />
      )}
      {available && (
        <ol class="translate-lines">
          {results.map((line, index) => (
            <li key={`${index}:${line.source}`} class="translate-line">
              <span class="translate-source">{line.source}</span>
              <span class={`translate-target${line.kept ? ' translate-kept' : ''}`}>
                {line.translation ?? (working ? '…' : line.source)}
              </span>
              <IconButton label={copied === index ? '已复制' : '复制译文'} onClick={() => copy(line.translation ?? line.source, index)}>
                <path d={COPY_ICON} fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" />
              </IconButton>
            </li>
          ))}
        </ol>
      )}
      <ProblemLine problem={problem ?? copyProblem} />
    </div>
  );
}
