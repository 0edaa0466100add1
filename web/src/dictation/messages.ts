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
  voice_transcript_empty: '没有听清，请再说一遍。',
  voice_local_model_not_installed: '本地识别模型还没有安装，请在设置里换用其他识别引擎。',
  voice_provider_not_configured: '还没有配置语音识别服务，请先在设置里添加。',
  voice_provider_credential_missing: '语音服务缺少 API 密钥，请在设置里补上。',
  voice_provider_auth_failed: '语音服务拒绝了 API 密钥，请在设置里检查。',
  voice_provider_quota_exhausted: '语音服务的额度已用完。',
  voice_provider_rate_limited: '语音服务请求太频繁，请稍后重试。',
  voice_provider_unavailable: '语音服务暂时连不上，请稍后重试。',
  voice_provider_timeout: '语音服务响应超时，请稍后重试。',
  voice_provider_connect_failed: '连不上语音服务，请检查网络或服务地址。',
  voice_provider_interrupted: '和语音服务的连接中断了，请重试。',
  voice_provider_request_rejected: '语音服务拒绝了这段录音。',
  voice_injection_empty_text: '没有可以输入的文字。',
  NotAllowedError: '没有麦克风权限。',
  NotFoundError: '没有找到麦克风。',
  NotReadableError: '麦克风正被占用。',
};

export function dictationProblemFor(code: string): Problem {
  const name = code.startsWith('NotAllowedError') ? 'NotAllowedError' : code.split(':')[0];
  const text = SENTENCES[name];
  return text ? { text } : { text: '麦克风无法使用。', code };
}
