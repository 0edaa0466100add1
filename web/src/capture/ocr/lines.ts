// The recognised text as the panel's field shows it: one line per recognised line, with no blank lines
// between them, and the full-width colon a Chinese text uses where the engine read an ASCII one between two
// Chinese characters ("姓名: 张三" is "姓名：张三").
import type { OcrRecognition } from './api';

const HAN_COLON = /(\p{Script=Han})[ \t]*:[ \t]*(?=\p{Script=Han})/gu;

export function tidyRecognisedLine(text: string): string {
  return text.replace(HAN_COLON, '$1：');
}

export function panelText(result: OcrRecognition): string {
  const lines = result.lines.length > 0 ? result.lines.map((line) => line.text) : result.text.split(/\r?\n/);
  return lines
    .map(tidyRecognisedLine)
    .filter((line) => line.trim() !== '')
    .join('\n');
}
