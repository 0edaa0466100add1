// What the editor's text recognition says: the engine that read the text (and why the local models did
// not), and every failure in words.
import type { OcrRecognition } from './api';

export function engineNote(result: Pick<OcrRecognition, 'engine' | 'fallbackReason'>): string {
  if (result.engine === 'paddle_v5') return '本地高精度识别';
  // The second engine is the system's own (on this desktop Tesseract); the wire still calls it "windows".
  if (result.fallbackReason === 'local_ocr_seam_unsupported') return '长行分块暂不支持，已使用系统识别';
  if (result.fallbackReason === 'local_ocr_models_missing') return '本地模型未就绪，已使用系统识别';
  if (result.fallbackReason) return '本地识别不可用，已使用系统识别';
  return '系统识别';
}

// Every recognition failure reads the same to the user; the code stays in small print.
export const RECOGNITION_FAILED = '文字识别失败，请调整选区后重试';

export function clipboardReadMessage(code: string): string {
  return code === 'clipboard_text_too_large' ? '剪贴板文字超过 20000 字，请分段粘贴' : '无法读取剪贴板文字，请重试或使用 Ctrl+V';
}

export const COPY_FAILED = '文字复制失败，请重试';
