// The overlay's words: the phase in a few words and the dictation codes as sentences. The bar is 168 px wide,
// so each code also has a short form that fits it; the whole sentence goes with it as the bar's tooltip.
import { commonSentence, shellCode } from '../bridge';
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

export interface DictationProblem extends Problem {
  // What the bar shows: at most six characters wide (a Latin letter or digit counts half).
  short: string;
}

type Words = [sentence: string, short: string];

const MICROPHONE: Words = ['麦克风无法使用。', '麦克风不可用'];

// The browser's refusals of the microphone, by the error's name.
const MICROPHONE_ERRORS: Record<string, Words> = {
  NotAllowedError: ['没有麦克风权限。', '无麦克风权限'],
  SecurityError: ['没有麦克风权限。', '无麦克风权限'],
  NotFoundError: ['没有找到麦克风。', '找不到麦克风'],
  OverconstrainedError: ['没有找到合适的麦克风。', '麦克风不合适'],
  NotReadableError: ['麦克风正被占用。', '麦克风被占用'],
  AbortError: ['麦克风正被占用。', '麦克风被占用'],
};

const CODES: Record<string, Words> = {
  voice_transcript_empty: ['没有听清，请再说一遍。', '没有听清'],
  voice_audio_session_too_long: ['一次最多录 5 分钟。', '最长 5 分钟'],
  voice_audio_chunk_too_large: ['录音太大，没能保存。', '录音太大'],
  voice_audio_invalid: ['录音太大或无法识别。', '录音无法识别'],
  voice_local_model_not_installed: ['本机识别模型还没有安装，请在设置里换用其他识别引擎。', '未装本机模型'],
  voice_recognition_unavailable: ['录音已保存，暂时还不能识别。', '暂时不能识别'],
  voice_session_stale: ['这次听写已结束。', '听写已结束'],
  voice_session_not_active: ['这次听写已结束。', '听写已结束'],
  voice_audio_not_active: ['录音已结束。', '录音已结束'],
  voice_audio_already_active: ['录音已在进行。', '录音已在进行'],
  voice_audio_not_finalized: ['录音还没有保存好。', '录音未保存好'],
  voice_retry_not_allowed: ['现在不能重新识别。', '现在不能重试'],
  voice_stop_not_allowed: ['现在不能停止。', '现在不能停止'],
  voice_injection_empty_text: ['没有可以输入的文字。', '没有文字'],
  voice_target_sensitive: ['不能输入到密码框，结果在工作台。', '不输入密码框'],
  voice_target_pick_required: ['请点一下要输入的位置，再按一次快捷键。', '先点输入位置'],
  voice_input_rejected: ['没能输入文字，请松开按键后再试；结果在工作台。', '没能输入'],
  voice_provider_credential_missing: ['语音服务缺少 API 密钥，请在设置里补上。', '缺 API 密钥'],
  voice_provider_credential_invalid: ['语音服务的 API 密钥不对，请在设置里检查。', 'API 密钥有误'],
  voice_provider_auth_failed: ['语音服务拒绝了 API 密钥，请在设置里检查。', '密钥被拒绝'],
  voice_provider_quota_exhausted: ['语音服务的额度已用完。', '额度已用完'],
  voice_provider_rate_limited: ['语音服务请求太频繁，请稍后重试。', '请求太频繁'],
  voice_provider_request_rejected: ['语音服务拒绝了这段录音，录音可能太大。', '录音被拒绝'],
  voice_provider_response_too_large: ['语音服务的回答太长，没能读取。', '回答太长'],
  update_required: ['正在安装更新，装好后再听写。', '正在安装更新'],
  system_time_failed: ['系统时间早于 1970 年，请先校正系统时间。', '系统时间有误'],
};

// Families of codes, by prefix or name, each with its own sentence.
const FAMILIES: ReadonlyArray<[test: (name: string) => boolean, words: Words]> = [
  [
    (n) =>
      n === 'voice_provider_not_configured' ||
      n === 'voice_provider_profile_not_found' ||
      n.startsWith('client_account_') ||
      n.startsWith('guest_') ||
      n === 'account_unsupported',
    ['还没有可用的语音识别服务，请在设置里添加服务或登录账号。', '未设识别服务'],
  ],
  [(n) => n.endsWith('account_service_unavailable'), ['账号的语音服务暂时不可用，请稍后重试。', '账号服务不通']],
  [
    (n) =>
      n === 'voice_provider_model_invalid' ||
      n === 'voice_provider_invalid' ||
      n === 'voice_provider_protocol_not_ready' ||
      n === 'voice_provider_redirect_rejected' ||
      n === 'voice_provider_request_invalid' ||
      n === 'voice_provider_response_invalid' ||
      n.startsWith('voice_provider_endpoint_') ||
      n.startsWith('voice_endpoint_'),
    ['语音服务的模型或地址不对，请在设置里检查。', '服务配置有误'],
  ],
  [
    (n) =>
      n === 'voice_provider_connect_failed' ||
      n === 'voice_provider_timeout' ||
      n === 'voice_provider_interrupted' ||
      n === 'voice_provider_unavailable' ||
      n === 'voice_provider_client_failed',
    ['连不上语音服务，请检查网络后重试。', '连不上服务'],
  ],
  [(n) => n.startsWith('voice_audio_'), ['没能保存录音。', '没能保存录音']],
  [
    (n) =>
      n.startsWith('voice_target_') ||
      n.startsWith('voice_clipboard_') ||
      n.startsWith('voice_injection_') ||
      n === 'voice_control_changed',
    ['没能输入到原来的位置，结果在工作台。', '没能输入'],
  ],
  [(n) => n.startsWith('ai_') || n.startsWith('voice_polishing_'), ['没能整理文字，已用识别的原文。', '已用原文']],
  [(n) => n.startsWith('voice_'), ['语音输入出了问题，请重试。', '出了问题']],
];

const GENERAL: Words = ['语音输入没有完成。', '没有完成'];

// Failures only the voice settings can mend (no engine, no service, a wrong key, model or address): the bar
// offers 去设置 instead of 重试, which would fail the same way.
const SETTINGS_CODES: ReadonlySet<string> = new Set([
  'voice_local_model_not_installed',
  'voice_provider_not_configured',
  'voice_provider_profile_not_found',
  'voice_provider_credential_missing',
  'voice_provider_credential_invalid',
  'voice_provider_auth_failed',
  'voice_provider_model_invalid',
  'voice_provider_invalid',
  'voice_provider_endpoint_invalid',
  'voice_provider_endpoint_not_allowed',
  'voice_endpoint_invalid',
  'voice_endpoint_insecure',
]);

export const mendedInVoiceSettings = (code: string) => SETTINGS_CODES.has(code.split(':')[0].trim());

// A code of the native side is snake_case; anything else came from the browser's microphone.
const isNativeCode = (name: string) => /^[a-z][a-z0-9_]*$/.test(name);

export function dictationProblemFor(code: string): DictationProblem {
  const name = code.split(':')[0].trim();
  const words = (text: Words, shown?: string): DictationProblem =>
    shown ? { text: text[0], short: text[1], code: shown } : { text: text[0], short: text[1] };
  if (!isNativeCode(name)) {
    const known = MICROPHONE_ERRORS[name];
    return known ? words(known) : words(MICROPHONE, code);
  }
  const exact = CODES[name];
  if (exact) return words(exact);
  // The shell's own refusals have the sentences every page shares.
  const shared = commonSentence(shellCode(code));
  if (shared) return { text: shared, short: '暂时不能用' };
  for (const [test, family] of FAMILIES) if (test(name)) return words(family, code);
  return words(GENERAL, code);
}
