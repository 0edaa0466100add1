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

// A failed job in words, with the settings section that mends it when there is one.
export function jobFailure(phase: string, code: string | null): { text: string; section?: SettingsSection } | null {
  if (phase !== 'failed' && phase !== 'polish_failed') return null;
  const head = phase === 'failed' ? '转写失败' : '润色失败';
  if (code === 'voice_provider_connect_failed')
    return { text: `${head}：连不上语音识别服务，请检查网络和语音设置里的服务地址。`, section: 'voice' };
  if (code === 'ai_provider_not_configured') return { text: `${head}：还没有配置 AI 服务，请先在 AI 设置里添加。`, section: 'ai-provider' };
  if (!code) return { text: `${head}，可以点“继续”再试一次。` };
  const reason = transcriptionProblemFor(code).text;
  const section: SettingsSection | undefined = code.startsWith('voice_') ? 'voice' : code.startsWith('ai_') ? 'ai-provider' : undefined;
  return { text: `${head}：${reason}`, section };
}
