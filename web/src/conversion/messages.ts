// The conversion page's words: error texts, sizes, and which names the image mode takes.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';
import type { ComponentStatus, ConversionMessage, FileEntry } from './api';

// Every code the native side can answer for the page's commands has its sentence: a code never reaches a
// person (a test reads the codes out of the native sources and checks each one here).
const TEXTS: Record<string, string> = {
  conversion_busy: '当前任务尚未结束',
  conversion_no_files: '请先选择文件',
  conversion_file_missing: '文件已移动或删除，请重新选择',
  conversion_too_many_files: '每批最多选择100个文件',
  conversion_input_invalid: '文件超过 4 GB，暂不支持转换',
  conversion_target_invalid: '不支持转换为这种格式，请选择其他格式',
  conversion_file_selection_failed: '无法打开文件选择窗口，请重试',
  conversion_image_unsupported: '该图片暂不支持直接转换，可使用更多格式',
  conversion_image_too_large: '图片尺寸过大，请先缩小后重试',
  conversion_image_read_failed: '无法读取这张图片，请确认文件完好',
  conversion_image_write_failed: '无法保存图片，请检查文件夹权限和磁盘空间',
  conversion_output_unwritable: '无法写入输出文件夹，请检查权限和磁盘空间',
  conversion_result_missing: '转换结果已移动或删除',
  conversion_download_failed: '组件下载失败，已完成的部分会保留，可重试',
  conversion_download_size_invalid: '下载内容不完整，请重试',
  conversion_cancelled: '已取消，原文件已保留',
  conversion_component_in_use: '组件正在使用，请稍后重试',
  conversion_component_install_failed: '组件准备失败，请重试',
  conversion_component_invalid: '组件校验未通过，请重新下载并准备',
  conversion_component_write_failed: '无法保存组件，请检查磁盘空间',
  conversion_components_changed: '组件已更新，请重新识别可转换格式',
  conversion_catalog_invalid: '转换组件信息已损坏，请更新 Tavolet',
  conversion_format_inspection_failed: '无法识别文件格式，请重试',
  conversion_worker_start_failed: '无法启动转换程序，请重新下载并准备组件',
  conversion_response_invalid: '转换程序的回应无法识别，请重试',
  conversion_state_unavailable: '暂时无法读取文件转换状态，请重试',
  conversion_request_invalid: '转换请求无法识别，请重新下载并准备组件',
  conversion_gesture_store_failed: '无法保存拖拽转换设置，请重试',
  conversion_worker_failed: '转换未完成，请更换格式后重试',
  conversion_engine_failed: '转换未完成，请更换格式后重试',
  conversion_source_mismatch: '文件内容与扩展名不符，无法按这种格式读取，请确认文件完好',
  update_content_hash_mismatch: '组件校验未通过，请重试',
  conversion_sandbox_unavailable: '无法启动隔离的转换环境（需要 bubblewrap 和系统的用户命名空间），为保护你的文件，未进行转换',
};

export const STATUS_UNREADABLE = '暂时无法读取文件转换状态，请重试';
export const FALLBACK_TEXT = '操作未完成，请重试';

export function problemFor(code: string): Problem {
  return { text: TEXTS[code] ?? commonSentence(code) ?? FALLBACK_TEXT };
}

// The sentence for a file the worker could not convert, by its entry's code.
export function failureText(code: string | null | undefined): string {
  return code === 'conversion_source_mismatch' ? TEXTS[code] : '转换未完成，请更换格式后重试';
}

// Decimal units: gigabytes with two decimals from 1,000,000,000 bytes up, megabytes with one below.
export function formatSize(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(2)} GB`;
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

// The components a choice brings along, and those never offered on their own.
const BROUGHT_ALONG: Record<string, string> = { libreoffice: 'jre', ghostscript: 'vcruntime' };
export const NOT_OFFERED = new Set(['core', 'jre', 'vcruntime']);

// What a preparation asks for: "core" and the chosen components with what they bring along, of the ids the
// catalogue has, leaving out those already installed.
export function preparationIds(components: ComponentStatus[], chosen: ReadonlySet<string>): string[] {
  const wanted = new Set(['core']);
  for (const id of chosen) {
    wanted.add(id);
    if (BROUGHT_ALONG[id]) wanted.add(BROUGHT_ALONG[id]);
  }
  return components.filter((c) => wanted.has(c.id) && !c.installed).map((c) => c.id);
}

// The text beside a preparation's bar.
export function preparationText(last: ConversionMessage | null): string {
  if (last?.kind === 'preparing') return `正在准备 ${last.component ?? '转换支持'}`;
  if (last?.kind === 'verifying') return '正在校验组件…';
  return '正在处理…';
}

const IMAGE_NAME = /\.(png|jpg|jpeg|webp|ico)$/i;
export const isImageName = (name: string) => IMAGE_NAME.test(name);

export const FINAL_KINDS = new Set(['complete', 'error', 'prepared', 'formats']);

// Every output of the status's entries in one flat list, as open_conversion_result counts them.
export function outputsOf(last: ConversionMessage | null): { path: string; index: number }[] {
  const files: FileEntry[] = Array.isArray(last?.files) ? last!.files : [];
  const outputs: { path: string; index: number }[] = [];
  let index = 0;
  for (const entry of files) {
    if (!entry || !Array.isArray(entry.outputs)) continue;
    for (const output of entry.outputs as unknown[]) {
      if (typeof output === 'string') outputs.push({ path: output, index });
      index += 1;
    }
  }
  return outputs;
}

// The entries the worker could not convert, with the sentence of each.
export function failedOf(last: ConversionMessage | null): { source: string; text: string }[] {
  const files: FileEntry[] = Array.isArray(last?.files) ? last!.files : [];
  return files
    .filter((entry) => entry?.state === 'failed' && typeof entry.source === 'string')
    .map((entry) => ({ source: entry.source!, text: failureText(entry.errorCode) }));
}

export const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
