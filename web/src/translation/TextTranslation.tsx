// The translation of the text panel's text (recognised, corrected or pasted by the user): the direction
// follows the text until the user switches it, "翻译" sends the whole text, and the translation stands
// below with a copy button.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure } from '../bridge';
import { registerTextTool } from '../capture/editor/features';
import { Button, ProblemLine, ProgressBar, Segmented, type Problem } from '../ui';
import { copyText, translateText, type TargetLanguage } from './api';
import { chooseTarget } from './direction';
import { translationProblemFor } from './messages';
import './translation.css';

const DIRECTIONS: ReadonlyArray<{ value: TargetLanguage; label: string }> = [
  { value: 'zh-Hans', label: '英 → 中' },
  { value: 'en', label: '中 → 英' },
];

export function TextTranslation({ sessionId, text }: { sessionId: string; text: string }) {
  const [chosen, setChosen] = useState<TargetLanguage | null>(null);
  const target = chosen ?? chooseTarget([text]);
  const [translation, setTranslation] = useState<{ source: string; target: TargetLanguage; text: string } | null>(null);
  const [working, setWorking] = useState(false);
  const [copied, setCopied] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const translate = () => {
    const source = text;
    setWorking(true);
    setProblem(null);
    setCopied(false);
    translateText(sessionId, source, target)
      .then((answer) => live.current && setTranslation({ source, target, text: answer }))
      .catch((error) => {
        logFailure('translating the panel text')(error);
        if (live.current) setProblem(translationProblemFor(errorCode(error)));
      })
      .finally(() => live.current && setWorking(false));
  };
  const copy = (value: string) => {
    setProblem(null);
    copyText(value)
      .then(() => live.current && setCopied(true))
      .catch((error) => live.current && setProblem(translationProblemFor(errorCode(error))));
  };
  // A translation of another text or direction is no longer this text's.
  const current = translation && translation.source === text && translation.target === target ? translation : null;

  return (
    <div class="text-translation" aria-label="翻译文字">
      <div class="text-translation-head">
        <Segmented label="翻译方向" value={target} options={DIRECTIONS} onChange={setChosen} />
        <Button onClick={translate} disabled={working || !text.trim()}>
          翻译
        </Button>
      </div>
      {working && <ProgressBar value={0} label="正在翻译" />}
      {current && (
        <>
          <p class="text-translation-result" data-testid="text-translation">
            {current.text}
          </p>
          <div class="text-translation-actions">
            <Button onClick={() => copy(current.text)}>{copied ? '已复制' : '复制译文'}</Button>
          </div>
        </>
      )}
      <ProblemLine problem={problem} />
    </div>
  );
}

registerTextTool(TextTranslation);
