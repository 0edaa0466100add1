// Which way to translate recognised lines: into English when most of their letters are Chinese, otherwise
// into Chinese. The user can switch it.
import type { TargetLanguage } from './api';

const HAN = /\p{Script=Han}/gu;
const LATIN = /\p{Script=Latin}/gu;

export function chooseTarget(lines: readonly string[]): TargetLanguage {
  const text = lines.join('\n');
  const han = text.match(HAN)?.length ?? 0;
  const latin = text.match(LATIN)?.length ?? 0;
  // A Chinese character carries about as much as a short English word.
  return han * 3 >= latin && han > 0 ? 'en' : 'zh-Hans';
}

// The lines worth sending: not blank, and not already in the target's script only (numbers and marks
// alone stay as they are).
export function needsTranslation(line: string, target: TargetLanguage): boolean {
  if (!line.trim()) return false;
  const han = line.match(HAN)?.length ?? 0;
  const latin = line.match(LATIN)?.length ?? 0;
  return target === 'zh-Hans' ? latin > 0 : han > 0;
}
