// The transcription controls' words: why a recording cannot be transcribed, and the codes of the
// transcription, minutes, copy, hand-over and export commands as sentences.
import { commonSentence } from '../../bridge';
import type { SettingsSection } from '../../settings-kit/sections';
import type { Problem } from '../../ui';

const REASONS: Record<string, string> = {
  voice_local_model_not_installed: '本地语音识别模型还没有安装，请在语音设置里换用云端或自建的识别服务。',
  voice_provider_not_configured: '还没有配置语音识别服务，请先在语音设置里添加。',
  voice_provider_protocol_not_ready: '所选的语音识别服务暂不支持会议转写，请换一个服务。',
  voice_account_service_unavailable: '当前账号没有开通云端转写。',
  client_account_not_configured: '请先登录账号，或在语音设置里换用其他识别服务。',
  meeting_transcription_settings_failed: '没能读取语音设置，请稍后再试。',
};

const SENTENCES: Record<string, string> = {
  ...REASONS,
  recorder_window_required: '转写只能在工作台里使用。',
  meeting_transcription_busy: '已有转写或纪要任务在进行，请等它结束后再试。',
  meeting_transcription_too_long: '录音超过 2 小时，无法转写。',
  meeting_record_not_saved: '这条录音还没有保存好，请先恢复。',
  meeting_record_not_found: '这条录音已不存在，请刷新后重试。',
  meeting_record_file_missing: '找不到这条录音的文件，它可能已被移动或删除。',
  meeting_transcription_begin_failed: '这条录音已经有转写了。',
  meeting_transcription_resume_invalid: '这条转写现在不能继续。',
  meeting_transcription_polish_retry_invalid: '原文还不完整，不能重新整理。',
  meeting_transcription_not_found: '这条录音还没有转写。',
  meeting_transcription_text_empty: '还没有可用的文字，请先完成转写。',
  meeting_minutes_input_invalid: '原文过长，无法生成纪要（最多 12 万字）。',
  meeting_ai_text_too_long: '文字过长，超过快捷 AI 能接收的 18000 字，请复制或导出。',
  quick_ai_busy: '快捷 AI 正在回答，请等它结束后再发送。',
  meeting_export_empty: '这个版本还没有文字。',
  clipboard_busy: '剪贴板正被占用，请稍后再试。',
  clipboard_write_failed: '没能写入剪贴板，请再试一次。',
  ai_provider_not_configured: '还没有配置 AI 服务，请先在设置里添加。',
  ai_request_timeout: '纪要生成超时了，请稍后重试。',
  ai_output_limit_reached: '纪要太长，没能保存，请重试。',
  ai_request_cancelled: '纪要生成已取消。',
  update_required: '需要先完成更新。',
};

const GENERAL = '操作没有完成，请稍后再试。';

export function availabilityReason(code: string | null): string {
  if (!code) return '';
  return REASONS[code] ?? `暂时无法转写（${code}）。`;
}

export function transcriptionProblemFor(code: string): Problem {
  if (code.includes('not_configured') && !SENTENCES[code]) return { text: '还没有配置所需的服务，请先在设置里添加。' };
  if (code.includes('too_long') && !SENTENCES[code]) return { text: '文字过长，无法处理。' };
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: GENERAL, code };
}

export function exportFailureText(code: string): string {
  return code.includes('too_large') ? '文字过大，无法导出' : '文字导出失败，请重试';
}

// The codes a transcription run stores with a failed job, each with the settings section that mends it when
// one does. The run's polishing codes are the language model's; their sentences here speak of polishing,
// not of the minutes that share the codes.
const JOB_FAILURES: Record<string, [sentence: string, section?: SettingsSection]> = {
  voice_provider_connect_failed: ['连不上语音识别服务，请检查网络和语音设置里的服务地址。', 'voice'],
  voice_provider_timeout: ['语音识别服务太久没有回答，可以点“继续”再试一次。'],
  voice_provider_credential_missing: ['语音识别服务缺少 API 密钥，请在语音设置里补上。', 'voice'],
  voice_provider_credential_invalid: ['语音识别服务的 API 密钥不对，请在语音设置里检查。', 'voice'],
  voice_provider_auth_failed: ['语音识别服务拒绝了 API 密钥，请在语音设置里检查。', 'voice'],
  voice_provider_rate_limited: ['语音识别服务请求太频繁，请稍后点“继续”。'],
  voice_provider_quota_exhausted: ['语音识别服务的额度已用完。', 'voice'],
  voice_transcript_empty: ['录音里没有识别到说话声。'],
  meeting_transcription_failed: ['没能读取录音文件或保存转写结果，可以点“继续”再试一次。'],
  voice_polishing_custom_prompt_missing: ['自定义整理方式还没有写提示词，请在语音设置里补上。', 'voice'],
  ai_provider_not_configured: ['还没有配置 AI 服务，请先在 AI 设置里添加。', 'ai-provider'],
  ai_credential_invalid: ['AI 服务的 API 密钥不对，请在 AI 设置里检查。', 'ai-provider'],
  ai_authentication_failed: ['AI 服务拒绝了 API 密钥，请在 AI 设置里检查。', 'ai-provider'],
  ai_network_failed: ['连不上 AI 服务，请检查网络和 AI 设置里的服务地址。', 'ai-provider'],
  ai_rate_limited: ['AI 服务请求太频繁，请稍后点“继续”。'],
  ai_request_timeout: ['AI 服务太久没有回答，可以点“继续”再试一次。'],
  ai_output_limit_reached: ['AI 服务的回答超出了长度上限，可以点“继续”再试一次。'],
  ai_request_cancelled: ['AI 请求被取消了，可以点“继续”再试一次。'],
};

export interface Failure {
  text: string;
  // The settings section that mends it, when one does.
  section?: SettingsSection;
  // A code no sentence knows, shown in small print.
  code?: string;
}

// A failed job in words, with the settings section that mends it when there is one; a code no sentence
// knows goes with the general one, in small print.
export function jobFailure(phase: string, code: string | null): Failure | null {
  if (phase !== 'failed' && phase !== 'polish_failed') return null;
  const head = phase === 'failed' ? '转写失败' : '润色失败';
  if (!code) return { text: `${head}，可以点“继续”再试一次。` };
  const known = JOB_FAILURES[code];
  if (known) return { text: `${head}：${known[0]}`, section: known[1] };
  const reason = transcriptionProblemFor(code);
  const section: SettingsSection | undefined = code.startsWith('voice_') ? 'voice' : code.startsWith('ai_') ? 'ai-provider' : undefined;
  return { text: `${head}：${reason.text}`, section, code: reason.code };
}

// Failed minutes in words: the minutes' own sentences for the language model's codes, and the AI settings
// where they mend it, as for polishing.
export function minutesFailure(code: string | null): Failure {
  const { text, code: unknown } = transcriptionProblemFor(code ?? '');
  return { text, section: code ? JOB_FAILURES[code]?.[1] : undefined, code: unknown };
}
