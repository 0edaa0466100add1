// What the overlay says when a step of the capture fails.
import { commonSentence } from '../bridge';

const MESSAGES: Record<string, string> = {
  invalid_capture_session: '这次截图已经结束，请重新截图。',
  capture_state_poisoned: '截图暂时不可用，请稍后再试。',
  capture_overlay_ready_timeout: '截图准备超时，请重新截图。',
  capture_window_not_found: '截图窗口已关闭，请重新截图。',
  capture_window_show_failed: '无法显示截图窗口，请重新截图。',
  capture_window_focus_failed: '无法切换到截图窗口，请重新截图。',
  invalid_capture_region: '选区太小或超出了屏幕，请重新框选。',
  capture_monitor_too_large: '这块屏幕的分辨率过高，无法截图。',
  capture_busy_or_closed: '截图正在导出，暂时不能取消。',
  capture_snapshot_invalid: '屏幕画面读取失败，请重新截图。',
};

export function captureMessage(code: string): { text: string; detail?: string } {
  const base = code.split(':')[0];
  const text = MESSAGES[base] ?? commonSentence(code);
  return text ? { text } : { text: '截图出了点问题，请重新截图。', detail: code };
}
