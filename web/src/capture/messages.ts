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
  capture_render_failed: '截图图片生成失败，请再试一次。',
  invalid_export_png: '截图图片无效，请再试一次。',
  invalid_export_dimensions: '截图图片超出了屏幕大小，请重新截图。',
  invalid_image_buffer: '截图图片无效，请再试一次。',
  clipboard_busy: '剪贴板正被其他程序占用，请稍后再试。',
  clipboard_write_failed: '无法写入剪贴板，请再试一次。',
  invalid_save_path: '只能保存到本机文件夹，请换个位置。',
  capture_save_failed: '保存失败，原有文件没有改动，可以换个位置再试。',
  capture_export_failed: '导出截图失败，请再试一次。',
  invalid_pin_png: '贴图图片无效，请再试一次。',
  pin_validation_failed: '贴图图片无效，请再试一次。',
  pin_already_exists: '这张截图已经贴在桌面上了。',
  pin_state_poisoned: '贴图暂时不可用，请稍后再试。',
  quick_ai_image_too_large: '图片超出了快速提问的大小上限，请缩小选区后再试。',
  quick_ai_image_too_many_pixels: '图片超出了快速提问的大小上限，请缩小选区后再试。',
  update_required: '需要先更新到新版本才能继续使用快速提问。',
  // The scrolling capture.
  scroll_capture_already_active: '另一次长截图还在进行，请等它结束。',
  scroll_state_lock_failed: '长截图暂时不可用，请稍后再试。',
  scroll_control_not_found: '长截图的控制条不见了，请重新启动 Tavolet。',
  scroll_control_handle_failed: '无法显示长截图的控制条，请再试一次。',
  scroll_control_layout_failed: '无法显示长截图的控制条，请再试一次。',
  scroll_control_show_failed: '无法显示长截图的控制条，请再试一次。',
  scroll_overlay_hide_failed: '无法开始长截图，请再试一次。',
  scroll_capture_cancelled: '长截图已停止，截图没有改动。',
  scroll_container_not_found: '选区下面没有可以滚动的其他程序窗口。请框选网页或文档里能滚动的部分再试。',
  scroll_container_not_moving: '选区里的内容没有滚动，可能已经到底了。请先把内容滚到最上面，再开始长截图。',
  scroll_overlap_not_found: '没能拼接滚动的内容，请框选更高的区域再试。',
  scroll_capture_incomplete: '长截图停在了这里：后面的内容没能接上或已到上限，已保留截到的部分。',
  scroll_input_failed: '无法滚动选区下面的窗口。',
  scroll_capture_failed: '长截图失败，请再试一次。',
  scroll_capture_too_large: '长截图太大了，请框选较窄的区域。',
  scroll_encode_failed: '长截图图片生成失败，请再试一次。',
  scroll_compositor_flush_failed: '长截图时读取屏幕失败，请再试一次。',
  scroll_capture_task_failed: '长截图失败，请再试一次。',
  scroll_preview_layout_failed: '长截图已完成，但窗口无法调整大小。',
  scroll_overlay_restore_failed: '长截图后无法回到编辑窗口，这次截图已结束。',
};

// A failed hand-over to quick AI that is not about the image's size: the editor stays usable. A service that
// reads no pictures gets the picture's text instead, recognised from the same selection.
export function quickAiMessage(code: string): { text: string; detail?: string; offerRecognize?: boolean } {
  const base = code.split(':')[0];
  if (base === 'ai_image_unsupported')
    return { text: '当前的 AI 服务不能读取图片。可以先识别选区里的文字，再把文字拿去提问。', offerRecognize: true };
  if (base in MESSAGES) return captureMessage(code);
  return { text: '无法打开快速提问，可以继续编辑截图。', detail: code };
}

export function captureMessage(code: string): { text: string; detail?: string } {
  const base = code.split(':')[0];
  const text = MESSAGES[base] ?? commonSentence(code);
  return text ? { text } : { text: '截图出了点问题，请重新截图。', detail: code };
}
