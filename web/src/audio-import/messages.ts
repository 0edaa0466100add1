// What the pet and the audio-choice page say about an audio file dropped on the pet, in the native side's
// words for each outcome and refusal.

export const PET_SAY_MS = 4000;

export const DROP_MESSAGES = {
  several: '一次只能导入一个录音文件',
  notAudio: '支持 WAV、MP3、M4A 音频',
  staging: '正在打开选择窗口',
  staged: '请选择音频用途',
  busy: '先处理上一份音频',
  sizeInvalid: '音频为空或超过 1 GB',
  stageFailed: '无法打开音频选择，请检查文件',
  readFailed: '音频选择已失效，请重新拖入',
} as const;

// The import's own failure codes, in the words shown for a failed import.
const IMPORT_FAILURES: Record<string, string> = {
  meeting_import_invalid_audio: '音频内容无法解析，请确认文件完整且扩展名正确',
  meeting_import_unsupported_codec: '暂不支持此音频编码，请使用标准 MP3、AAC-LC/ALAC M4A 或 WAV',
  meeting_import_unsupported_format: '仅支持 WAV、MP3、M4A 音频格式',
  meeting_import_size_invalid: '音频为空或超过 1 GB',
  meeting_disk_space_low: '磁盘空间不足，导入未完成',
  meeting_import_source_missing: '源音频已不可用，请重新拖入',
  meeting_import_source_unreadable: '无法读取源音频，请检查文件权限',
};
const IMPORT_FAILED = '导入失败，请重新拖入音频';

export function importFailureText(code: string | null): string {
  return (code && IMPORT_FAILURES[code]) || IMPORT_FAILED;
}

// What the pet says when staging the drop was refused.
export function stageFailureText(code: string): string {
  if (code === 'meeting_drop_busy') return DROP_MESSAGES.busy;
  if (code === 'meeting_import_size_invalid') return DROP_MESSAGES.sizeInvalid;
  return DROP_MESSAGES.stageFailed;
}

// What the pet says for the outcome the native side reports after the choice.
export function dropResultText(result: unknown): string | null {
  if (typeof result !== 'object' || result === null) return null;
  const { status, code } = result as { status?: unknown; code?: unknown };
  const known = typeof code === 'string' ? code : null;
  switch (status) {
    case 'saved':
      return '录音已导入';
    case 'saved-panel-failed':
      return '录音已导入，面板未打开';
    case 'transcription-started':
      return '录音已导入，正在转文字';
    case 'transcription-started-panel-failed':
      return '录音正在转文字，面板未打开';
    case 'saved-transcription-unavailable':
      return known === 'meeting_transcription_too_long'
        ? '录音已保存，超过 2 小时转写限制'
        : '录音已保存，转写未启动。请检查设置后在录音列表重试';
    default:
      return importFailureText(known);
  }
}

// Whether a refused "transcribe" leaves the drop to be saved instead: another job holds the transcription,
// or the speech service is not usable now.
export function keepsDropAfterTranscribeFailure(code: string): boolean {
  return code === 'meeting_transcription_busy' || code.includes('voice_');
}

// What the audio-choice page says when the choice was refused.
export function chooseFailureText(code: string): string {
  if (code === 'meeting_transcription_busy') return '已有转写任务进行中，可先保存这段录音';
  if (code.includes('voice_')) return '识别服务不可用；可先保存录音或检查设置';
  return importFailureText(code);
}
