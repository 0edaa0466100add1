// The local OCR models' states and failures in words.
import { commonSentence } from '../../bridge';
import type { Problem } from '../../ui';
import type { LocalOcrPhase } from './api';

export const PHASE_TEXT: Record<LocalOcrPhase, string> = {
  missing: '未安装',
  downloading: '正在下载',
  verifying: '正在校验',
  ready: '已就绪',
  failed: '出现问题',
  removing: '正在删除',
};

const SENTENCES: Record<string, string> = {
  local_ocr_busy: '模型正在准备或删除，请等这一步完成。',
  local_ocr_worker_unavailable: '本地识别暂时不可用，请重启 Tavolet 后再试。',
  local_ocr_state_failed: '本地识别的状态出了问题，请重启 Tavolet 后再试。',
  local_ocr_task_failed: '操作没有完成，请再试一次。',
  local_ocr_preference_write_failed: '没能保存自动准备的设置，请稍后再试。',
  local_ocr_preference_read_failed: '没能读取自动准备的设置。',
  local_ocr_download_failed: '模型下载失败，请检查网络后重试。',
  local_ocr_download_size_invalid: '下载的模型大小不对，请稍后重试。',
  local_ocr_hash_mismatch: '模型文件校验没有通过，请重新安装。',
  local_ocr_install_timeout: '下载时间太长，已经停止。请在网络好一些时重试。',
  local_ocr_cache_io_failed: '没能读写模型文件，请检查磁盘空间和权限。',
  local_ocr_cache_path_invalid: '模型文件夹的位置不安全（经过了链接），请检查后重试。',
  model_download_source_invalid: '这个版本没有内置模型的下载地址，无法下载模型。',
  local_ocr_probe_failed: '模型装好了，但试识别没有通过，请重新安装。',
  local_ocr_remove_failed: '有模型文件删不掉，可能正被其他程序使用。',
  local_ocr_runtime_failed: '识别引擎没能准备好，请重试。',
  local_ocr_runtime_invalid: '识别引擎文件不对，请重新安装 Tavolet。',
  local_ocr_runtime_path_failed: '识别引擎所在的文件夹不安全（经过了链接）。',
  local_ocr_runtime_load_failed: '识别引擎没能加载。',
  local_ocr_dictionary_invalid: '模型的字典文件不对，请重新安装。',
  local_ocr_engine_load_failed: '模型没能加载，请重新安装。',
  local_ocr_timeout: '试识别超时了，请重试。',
  local_ocr_cancelled: '试识别被取消了。',
  local_ocr_worker_busy: '模型正在准备或删除，请等这一步完成。',
  invalid_settings_window: '这项设置只能在工作台里修改。',
};

export function ocrProblemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: '操作没有完成，请稍后再试。', code };
}

export function formatBytes(bytes: number): string {
  if (bytes >= 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${bytes} B`;
}
