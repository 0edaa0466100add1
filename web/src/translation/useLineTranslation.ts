// The translation of the capture editor's recognised lines: whether the models can serve (the status is
// read every 2 s with the capture's session), the direction chosen from the text until the user switches
// it, and each line's translation once it arrives.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { usePoll } from '../shown';
import type { Problem } from '../ui';
import { getTranslationStatus, translateSegments, type LocalTranslationStatus, type TargetLanguage } from './api';
import { chooseTarget, needsTranslation } from './direction';
import { translationProblemFor } from './messages';

const POLL_MS = 2000;
const MAX_SEGMENTS = 256;
const MAX_CHARACTERS = 20_000;

export interface LineTranslation {
  source: string;
  // null: not sent (blank, already in the target language, or beyond the request's limits).
  translation: string | null;
  // The models answered the line unchanged.
  kept: boolean;
}

const characters = (text: string) => [...text].length;

// The lines one request may carry, in order, within its limits.
export function requestLines(lines: readonly string[], target: TargetLanguage): number[] {
  const chosen: number[] = [];
  let total = 0;
  lines.forEach((line, index) => {
    if (!needsTranslation(line, target) || chosen.length >= MAX_SEGMENTS) return;
    const size = characters(line);
    if (total + size > MAX_CHARACTERS) return;
    total += size;
    chosen.push(index);
  });
  return chosen;
}

export function useLineTranslation(sessionId: string, lines: readonly string[]) {
  const automatic = useMemo(() => chooseTarget(lines), [lines]);
  const [chosen, setChosen] = useState<TargetLanguage | null>(null);
  const target = chosen ?? automatic;
  const [status, setStatus] = useState<LocalTranslationStatus | null>(null);
  const [results, setResults] = useState<LineTranslation[]>([]);
  const [working, setWorking] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);

  // The answer of the session still shown counts; a hidden capture window reads nothing until shown again.
  const current = useRef<string | null>(sessionId);
  useEffect(() => {
    current.current = sessionId;
    return () => {
      current.current = null;
    };
  }, [sessionId]);
  usePoll(() => {
    const asked = sessionId;
    return getTranslationStatus(asked)
      .then((value) => current.current === asked && value && setStatus(value))
      .catch((error) => current.current === asked && setProblem(translationProblemFor(errorCode(error))));
  }, POLL_MS);

  const available = !!status && status.installed && status.phase === 'ready';

  useEffect(() => {
    setResults(lines.map((source) => ({ source, translation: null, kept: false })));
    if (!available) return undefined;
    const indices = requestLines(lines, target);
    if (indices.length === 0) return undefined;
    let alive = true;
    setWorking(true);
    setProblem(null);
    translateSegments(sessionId, indices.map((index) => lines[index]), target)
      .then((translations) => {
        if (!alive) return;
        setResults(
          lines.map((source, index) => {
            const at = indices.indexOf(index);
            if (at < 0) return { source, translation: null, kept: false };
            const translation = translations[at] ?? null;
            return { source, translation, kept: translation !== null && translation.trim() === source.trim() };
          }),
        );
      })
      .catch((error) => alive && setProblem(translationProblemFor(errorCode(error))))
      .finally(() => alive && setWorking(false));
    return () => {
      alive = false;
    };
  }, [sessionId, lines, target, available]);

  return { target, setTarget: setChosen, status, available, results, working, problem };
}
