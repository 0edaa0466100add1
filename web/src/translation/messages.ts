// The local translation's error codes as sentences; the settings page's install and removal results.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';

const SENTENCES: Record<string, string> = {
  local_translation_models_missing: '翻译模型尚未安装，请先在设置的“翻译模型”里下载模型。',
  local_translation_timeout: '翻译等待太久没有结果，请稍后再试。',
  local_translation_worker_unavailable: '本地翻译暂时不可用，请重新启动 Tavolet 后再试。',
  local_translation_response_invalid: '这段文字没能翻译，请修改后再试。',
  local_translation_model_validation_failed: '模型校验失败，请删除后重新下载',
  local_translation_model_load_failed: '模型校验失败，请删除后重新下载',
  local_translation_model_manifest_invalid: '本地翻译模型清单有误，请更新 Tavolet。',
  local_translation_status_failed: '暂时读不到本地翻译的状态，请稍后再试。',
  local_translation_operation_in_progress: '模型正在后台准备，请稍后再试',
  local_translation_task_failed: '本地翻译操作没有完成，请稍后再试。',
  local_translation_model_source_invalid: '这个版本没有内置模型的下载地址，无法下载模型。',
  invalid_translation_text: '要翻译的文字为空或太长（最多 20000 字）。',
  invalid_target_language: '不支持这个翻译方向。',
  translation_response_invalid: '翻译没有返回结果，请稍后再试。',
  invalid_capture_session: '这次截图已经结束，请重新截图后再翻译。',
  clipboard_busy: '剪贴板正被其他程序使用，请稍后再试。',
  clipboard_write_failed: '没能写入剪贴板，请稍后再试。',
  invalid_clipboard_text: '没有可复制的文字。',
};

export function translationProblemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: '翻译没有完成，请稍后再试。', code };
}

// What the settings page says after an installation failed, by the code's substance.
export function installProblemFor(code: string): Problem {
  // No network was involved: the build has no download address the models may come from.
  if (code === 'local_translation_model_source_invalid') return { text: SENTENCES[code] };
  if (code.includes('download_failed')) return { text: '模型下载失败，请检查网络后重试' };
  if (code.includes('validation_failed') || code.includes('load_failed')) return { text: '模型校验失败，请删除后重新下载' };
  if (code.includes('operation_in_progress')) return { text: '模型正在后台准备，请稍后再试' };
  return { text: '本地翻译模型操作失败', code };
}

export const INSTALLED_NOTICE = '本地翻译已就绪';
export const REMOVED_NOTICE = '本地模型已删除';
export const REMOVE_FAILED = '本地模型删除失败';

// A build without the models' download address: no model can ever come, which is no fault of the user's.
export function cannotDownload(status: { installed: boolean; failureReason?: string | null }): boolean {
  return !status.installed && status.failureReason === 'local_translation_model_source_invalid';
}
export const NO_DOWNLOAD_TEXT = '这个版本不能下载翻译模型，截图翻译暂不可用。';

export const PHASE_WORDS: Record<string, string> = {
  missing: '未安装',
  preparing: '正在下载并校验',
  ready: '已就绪',
  failed: '准备失败',
  removing: '正在删除',
};

export function megabytes(bytes: number): string {
  const value = bytes / 1_000_000;
  return `${value >= 10 || value === 0 ? Math.round(value) : value.toFixed(1)} MB`;
}
