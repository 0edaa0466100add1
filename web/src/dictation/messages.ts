// The overlay's words: the phase in a few words and the dictation codes as sentences.
import type { Problem } from '../ui';
import type { VoicePhase } from './api';

export const PHASE_WORDS: Record<VoicePhase, string> = {
  idle: '语音输入',
  preparing: '准备麦克风…',
  recording: '正在聆听',
  recognizing: '识别中…',
  polishing: '整理文字…',
  previewing: '结果在工作台',
  injecting: '正在输入…',
  completed: '已完成',
  cancelling: '正在取消…',
  cancelled: '已取消',
  failed: '识别失败',
};

const SENTENCES: Record<string, string> = {
  voice_session_stale: '这次听写已结束。',
  voice_audio_already_active: '录音已在进行。',
  voice_audio_create_failed: '没能保存录音。',
  voice_audio_write_failed: '没能保存录音。',
  voice_audio_session_too_long: '一次最多录 5 分钟。',
  voice_audio_not_active: '录音已结束。',
  voice_recognition_unavailable: '录音已保存，暂时还不能识别。',
  NotAllowedError: '没有麦克风权限。',
  NotFoundError: '没有找到麦克风。',
  NotReadableError: '麦克风正被占用。',
};

export function dictationProblemFor(code: string): Problem {
  const name = code.startsWith('NotAllowedError') ? 'NotAllowedError' : code.split(':')[0];
  const text = SENTENCES[name];
  return text ? { text } : { text: '麦克风无法使用。', code };
}
