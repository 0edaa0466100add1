// The workbench's voice result page: a dictated text that was not pasted by itself waits here, editable,
// with why it waits, what it was made from, and the four ways on: paste it into the application that has
// the focus, copy it, recognise the recording again, or let it go.
import { useState } from 'preact/hooks';
import { Button, EmptyState, ProblemLine, TextArea } from '../ui';
import { engineLabel } from './messages';
import { useVoiceResult } from './useVoiceResult';
import './voice.css';

const WAVE_ICON = 'M4 10h1.5 M7 7v6 M10 4.5v11 M13 7v6 M14.5 10H16';

export function VoiceResultPage() {
  const { preview, text, setText, problem, busy, copied, paste, copy, retry, close } = useVoiceResult();
  const [showRaw, setShowRaw] = useState(false);
  if (preview === undefined) return <div class="voice-result" aria-busy="true" />;
  if (preview === null)
    return (
      <div class="voice-result">
        <ProblemLine problem={problem} />
        <EmptyState icon={WAVE_ICON} title="没有等待处理的语音结果" text="口述的文字没能自动输入时，会在这里等你确认。" />
      </div>
    );
  const blank = text.trim() === '';
  return (
    <div class="voice-result">
      <section class="panel voice-result-panel" aria-label="识别结果">
        <div class="voice-result-head">
          <h2>{preview.rawText !== null ? '润色后的文字' : '识别的文字'}</h2>
          <span class="voice-result-engine">{engineLabel(preview.engine)}</span>
        </div>
        <ProblemLine problem={problem} />
        <TextArea label="要输入的文字" value={text} rows={8} onInput={setText} />
        {preview.rawText !== null && (
          <div class="voice-result-raw">
            <Button tone="quiet" onClick={() => setShowRaw(!showRaw)}>
              {showRaw ? '收起原文' : '查看识别原文'}
            </Button>
            {showRaw && <p class="voice-result-raw-text">{preview.rawText}</p>}
          </div>
        )}
        <div class="voice-result-actions">
          <Button tone="primary" disabled={busy !== null || blank} onClick={() => void paste()}>
            {busy === 'paste' ? '正在粘贴…' : '粘贴到应用'}
          </Button>
          <Button disabled={busy !== null || blank} onClick={() => void copy()}>
            {copied ? '已复制' : '复制'}
          </Button>
          <Button disabled={busy !== null} onClick={() => void retry()}>
            {busy === 'retry' ? '识别中…' : '重新识别'}
          </Button>
          <Button tone="quiet" disabled={busy !== null} onClick={() => void close()}>
            关闭结果
          </Button>
        </div>
        <p class="voice-result-hint">提示要选择输入位置时：点一下要输入文字的地方，再按一次语音快捷键，文字就会输入到那里。</p>
      </section>
    </div>
  );
}
