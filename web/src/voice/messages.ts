// The voice commands' codes as sentences, and the words the voice pages show for the stored values.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';
import type { EngineMode, HotwordSupport, OutputMode, PolishingMode, ProviderId } from './api';

const SENTENCES: Record<string, string> = {
  voice_store_lock_failed: '语音设置暂时不可用，请重启程序后再试。',
  voice_retention_policy_invalid: '保留天数和保留容量都需要大于 0。',
  voice_engine_mode_invalid: '保存的识别引擎无法识别，请重新选择后保存。',
  voice_output_mode_invalid: '保存的输出方式无法识别，请重新选择后保存。',
  voice_polishing_mode_invalid: '保存的润色方式无法识别，请重新选择后保存。',
  system_time_failed: '系统时间早于 1970 年，请先校正系统时间。',
  voice_provider_invalid: '请选择一个语音服务商。',
  voice_endpoint_invalid: '服务地址需要是完整的网址，且不能带用户名、密码、查询（?）或片段（#）。',
  voice_endpoint_insecure: '服务地址需要使用 https；只有本机（localhost、127.x.x.x、[::1]）可以用 http。',
  voice_provider_model_invalid: '模型名称不能为空，最长 160 个字节，且不能含控制字符。',
  voice_provider_credential_invalid: 'API 密钥的长度需要在 8 到 16384 个字节之间。',
  voice_provider_profile_not_found: '这个服务配置已不存在，请刷新后重试。',
  voice_provider_protocol_not_ready: '暂时还不能用这个服务商识别语音，请选择 OpenAI、Groq、通义千问、OpenAI 兼容或自建服务。',
  voice_provider_endpoint_not_allowed: '通义千问只能使用阿里云百炼（DashScope）的服务地址。',
  voice_provider_endpoint_invalid: '通义千问的服务地址需要以 /compatible-mode/v1 或 /chat/completions 结尾。',
  voice_provider_client_failed: '没能准备网络连接，请稍后再试。',
  credential_purpose_invalid: '没能加密保存 API 密钥，请重试。',
  credential_secret_invalid: 'API 密钥的长度不合适，请检查后重试。',
  credential_encrypt_failed: '没能加密保存 API 密钥，请重试。',
  voice_hotword_window_required: '热词只能在工作台里管理。',
  voice_hotword_invalid: '热词需要 1 到 32 个字，不能含制表符、换行等控制字符。',
  voice_hotword_batch_invalid: '一次最多导入 100 个热词。',
  voice_hotword_limit: '最多保存 100 个热词，请先删除一些。',
  voice_hotword_duplicate: '这个热词已经有了（不区分大小写）。',
  voice_hotword_not_found: '这个热词已不存在，请刷新后重试。',
  voice_hotword_save_failed: '没能保存热词，请稍后再试。',
  voice_hotword_delete_failed: '没能删除热词，请稍后再试。',
  voice_hotword_read_failed: '没能读取热词，请稍后再试。',
  voice_history_window_required: '语音记录只能在工作台里查看。',
  voice_state_lock_failed: '语音输入暂时不可用，请稍后再试。',
  voice_history_busy: '正在语音输入，结束后才能删除记录。',
  voice_history_read_failed: '没能读取语音记录，请稍后再试。',
  voice_history_query_invalid: '搜索内容最长 128 个字。',
  voice_history_id_invalid: '这条记录无法打开。',
  voice_history_not_found: '这条记录已不存在。',
  voice_history_too_large: '这条记录太大，无法在这里显示。',
  voice_history_ids_invalid: '一次最多删除 100 条记录。',
  voice_history_delete_failed: '没能删除记录，记录都还在。',
  voice_outcome_invalid: '语音记录里有无法识别的内容，请清空后重试。',
  voice_duration_invalid: '语音记录里有无法识别的内容，请清空后重试。',
  voice_history_export_failed: '没能打开保存窗口，请稍后再试。',
  voice_history_export_busy: '另一个导出还没完成，请先完成它。',
  voice_history_export_invalid: '只能导出原文或润色稿，格式为 TXT 或 Markdown。',
  voice_history_polished_missing: '这条记录没有润色稿，可以导出原文。',
  voice_history_export_path_invalid: '文件扩展名需要与所选格式一致（.txt 或 .md）。',
  text_export_path_invalid: '这个位置不能保存文件，请换一个位置。',
  text_export_write_failed: '没能写入文件，原有文件没有改动。',
  copy_failed: '没能复制到剪贴板，请再试一次。',
};

const GENERAL = '操作没有完成，请稍后再试。';

export function voiceProblemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? SENTENCES[code.split(':')[0]] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: GENERAL, code };
}

export const ENGINE_OPTIONS: ReadonlyArray<{ value: EngineMode; label: string }> = [
  { value: 'account', label: '账号服务' },
  { value: 'local', label: '本机' },
  { value: 'cloud', label: '云端服务' },
  { value: 'self_hosted', label: '自建服务' },
];

export const OUTPUT_OPTIONS: ReadonlyArray<{ value: OutputMode; label: string }> = [
  { value: 'direct', label: '直接粘贴' },
  { value: 'preview', label: '先预览' },
];

export const POLISHING_OPTIONS: ReadonlyArray<{ value: PolishingMode; label: string }> = [
  { value: 'faithful', label: '忠实原话' },
  { value: 'organize', label: '整理' },
  { value: 'concise', label: '精简' },
  { value: 'translate', label: '翻译' },
  { value: 'custom', label: '自定义' },
];

// Beside the polishing choice while no AI service is usable: every mode but 忠实原话 needs one.
export function polishingHint(mode: PolishingMode): string {
  if (mode === 'faithful') return '整理、精简、翻译和自定义需要 AI 服务，现在还没有设置。';
  const label = POLISHING_OPTIONS.find((option) => option.value === mode)?.label ?? mode;
  return `${label}需要 AI 服务，现在还没有设置：识别的文字不会自动粘贴，会原样留在语音结果里等你确认。`;
}

export const PROVIDER_LABELS: Record<ProviderId, string> = {
  doubao: '豆包',
  qwen: '通义千问',
  openai: 'OpenAI',
  gemini: 'Gemini',
  openrouter: 'OpenRouter',
  mimo: 'MiMo',
  groq: 'Groq',
  openai_compatible: 'OpenAI 兼容',
  self_hosted: '自建服务',
};

// The kinds that recognition can use today; a new profile offers only these (saving another kind would be
// refused). A saved profile of another kind still shows its own kind while it is edited.
const RECOGNISING_PROVIDERS: readonly ProviderId[] = ['openai', 'groq', 'qwen', 'openai_compatible', 'self_hosted'];

export const PROVIDER_OPTIONS = RECOGNISING_PROVIDERS.map((value) => ({ value, label: PROVIDER_LABELS[value] }));

export function providerOptionsFor(current: ProviderId): ReadonlyArray<{ value: ProviderId; label: string }> {
  return RECOGNISING_PROVIDERS.includes(current) ? PROVIDER_OPTIONS : [...PROVIDER_OPTIONS, { value: current, label: PROVIDER_LABELS[current] }];
}

export const SUPPORT_TEXT: Record<HotwordSupport, string> = {
  supported: '当前服务会参考这些热词。',
  conditional: '当前服务可能参考这些热词，取决于服务端是否支持。',
  unsupported: '当前识别方式不使用热词。',
  account_unsupported: '账号服务暂不使用热词。',
  not_configured: '还没有可用的语音服务配置，热词暂不生效。',
};

export const DAY_CHOICES = [1, 7, 30, 90, 365];
export const MIB = 1024 * 1024;
export const SIZE_CHOICES = [64 * MIB, 256 * MIB, 512 * MIB, 1024 * MIB, 4096 * MIB];

export function sizeLabel(bytes: number): string {
  if (bytes >= 1024 * MIB && bytes % (1024 * MIB) === 0) return `${bytes / (1024 * MIB)} GB`;
  if (bytes >= MIB) return `${Math.round(bytes / MIB)} MB`;
  return `${bytes} 字节`;
}

export function dayLabel(days: number): string {
  return days === 365 ? '1 年' : `${days} 天`;
}

// "12-17 09:05" in local time; the year only when it is not this year.
export function timeLabel(ms: number, now = new Date()): string {
  const date = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  const day = `${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
  return date.getFullYear() === now.getFullYear() ? day : `${date.getFullYear()}-${day}`;
}

// Why a result waits on the workbench instead of having been pasted, and what went wrong with an action on it.
const RESULT_SENTENCES: Record<string, string> = {
  voice_target_sensitive: '输入位置是密码框，文字没有自动粘贴。',
  voice_target_changed: '输入位置已经换了，文字没有自动粘贴。',
  voice_control_changed: '光标已经移到别的输入框，文字没有自动粘贴。',
  voice_clipboard_unavailable: '剪贴板里的内容无法完整保留，为了不丢失它，文字没有自动粘贴。',
  voice_clipboard_restore_failed: '文字已经粘贴，但剪贴板原来的内容没能放回去。',
  voice_input_rejected: '按键还被按着，或输入位置没有接收粘贴，文字没有自动粘贴。',
  voice_target_control_unknown: '读不出现在的输入位置，为了不误输入，文字没有自动粘贴。',
  ai_provider_not_configured: '还没有设置 AI 服务，文字没能润色，所以没有自动粘贴。下面是识别的原文，可以直接粘贴或复制。',
  client_account_unconfigured: '还没有设置 AI 服务，文字没能润色，所以没有自动粘贴。下面是识别的原文，可以直接粘贴或复制。',
  voice_target_pick_required: '请先点一下要输入文字的地方，再按一次语音快捷键。',
  voice_polishing_custom_prompt_missing: '还没有自定义润色提示，下面是识别的原文。',
  voice_preview_empty: '文字不能为空。',
  voice_preview_too_large: '文字太长，无法复制。',
  voice_preview_not_available: '这条结果已经处理过了。',
  voice_session_stale: '这次听写已经结束，可以复制文字后手动粘贴。',
  voice_retry_not_allowed: '现在不能重新识别。',
  voice_audio_not_finalized: '录音还没有保存好，暂时不能重新识别。',
  clipboard_busy: '剪贴板正被别的程序占用，请稍后再试。',
  clipboard_write_failed: '文字复制失败，请重试。',
};

// A polishing failure (a language-model code) keeps the transcript; the page says so in one sentence.
export function resultProblemFor(code: string): Problem {
  const name = code.split(':')[0];
  const sentence = RESULT_SENTENCES[name];
  if (sentence) return { text: sentence };
  // The code itself says nothing to a person here: the text is usable as it is.
  if (name.startsWith('ai_') || name.startsWith('voice_polishing_') || name.startsWith('llm_'))
    return { text: '润色没有完成，所以文字没有自动粘贴。下面是识别的原文，可以直接粘贴或复制。' };
  return voiceProblemFor(code);
}

const ENGINE_WORDS: Record<string, string> = {
  account: 'Tavolet 账号',
  self_hosted: '自建服务',
  openai_compatible: 'OpenAI 兼容服务',
  openai: 'OpenAI',
  groq: 'Groq',
  qwen: '通义千问',
  doubao: '豆包',
  gemini: 'Gemini',
  openrouter: 'OpenRouter',
  mimo: 'MiMo',
};

export function engineLabel(engine: string): string {
  return ENGINE_WORDS[engine] ?? engine;
}
