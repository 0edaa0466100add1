// The control window's words.
import type { Problem } from '../ui';
import type { ScrollProgress } from './api';

export function progressWords(progress: ScrollProgress | null): string {
  if (!progress) return '滚动截图已结束';
  if (progress.stopping) return '正在停止…';
  return `滚动截图中 ${progress.segmentCount}/${progress.maximumSegments}`;
}

const SENTENCES: Record<string, string> = {
  stale_scroll_operation: '要停止的滚动截图已不在进行。',
  scroll_state_lock_failed: '暂时停不下来，请按 Esc。',
  invalid_scroll_control_window: '这个窗口不能停止滚动截图。',
};

export function stopProblemFor(code: string): Problem {
  const text = SENTENCES[code.split(':')[0]];
  return text ? { text } : { text: '没能停止滚动截图。', code };
}
