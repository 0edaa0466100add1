// What the page says for the codes it can receive.
import { commonSentence } from '../bridge';
import type { QuickAiStatus } from './api';

const MESSAGES: Record<string, string> = {
  ai_authentication_failed: 'AI 服务拒绝了密钥，请在设置中检查 API 密钥。',
  client_account_unauthorized: '登录已失效，请重新登录后再试。',
  ai_rate_limited: '请求太频繁或额度已用完，请稍后再试。',
  ai_network_failed: '网络连接失败，请检查网络后重试。',
  ai_request_timeout: 'AI 服务长时间没有回应，请稍后重试。',
  ai_provider_unavailable: 'AI 服务暂时不可用，请稍后重试。',
  ai_protocol_failed: 'AI 服务的回答无法读取，请重试。',
  ai_output_limit_reached: '回答太长，已停止。可以把问题拆小一些。',
  ai_image_unsupported: '当前的 AI 服务不能读取图片，图片已移除。可以直接用文字提问。',
  ai_empty_response: 'AI 没有给出回答，请换个问法再试。',
  quick_ai_history_save_failed: '回答已显示，但没能保存到历史记录。',
  quick_ai_input_invalid: '问题不能为空，且不能超过 2000 字。',
  quick_ai_window_not_visible: '请先打开工作台再提问。',
  quick_ai_title_invalid: '标题不能为空，且不能超过 60 个字。',
  quick_ai_conversation_not_found: '这个会话已不存在。',
  quick_ai_export_busy: '正在导出另一个会话，请稍候。',
  quick_ai_export_path_invalid: '请选择 .txt 或 .md 文件保存。',
  guest_ai_daily_limit: '今天的游客次数已用完，登录后可继续使用。',
  guest_ai_unavailable: '游客 AI 服务暂时不可用。',
  ai_provider_not_configured: '还没有配置 AI 服务，请在设置中填写。',
  client_account_unconfigured: '还没有设置 AI 服务，请在设置中填写自己的 AI 服务。',
};

export function messageFor(code: string): string {
  return MESSAGES[code] ?? commonSentence(code) ?? '操作没有完成，请重试。';
}

export function hasMessage(code: string): boolean {
  return code in MESSAGES;
}

// The status line under the input. Without a service the line says why nothing can be sent.
export function statusLine(status: QuickAiStatus | null): string {
  if (!status) return '正在检查 AI 服务…';
  if (status.configured) return `由 ${status.providerLabel ?? 'AI 服务'} 回答`;
  if (status.serviceIssue === 'guest_ai_daily_limit') return MESSAGES.guest_ai_daily_limit;
  if (status.serviceIssue === 'client_account_unauthorized') return MESSAGES.client_account_unauthorized;
  // This build has no service of its own to answer: only the user's own provider can.
  if (status.serviceIssue === 'client_account_unconfigured') return '还没有设置 AI 服务，设置好自己的 AI 服务后就能提问。';
  if (status.serviceIssue) return '暂时连不上 AI 服务。也可以在设置中使用自己的 AI 服务。';
  if (status.credentialIssue === 'unreadable') return '保存的 API 密钥无法读取，请在设置中重新填写。';
  if (status.credentialIssue === 'missing') return '还没有 API 密钥，请在设置中填写。';
  return '还没有配置 AI 服务。';
}

// Whether the settings' AI provider section is where the user can make quick AI answer.
export function needsProviderSetup(status: QuickAiStatus | null): boolean {
  return status !== null && !status.configured && status.serviceIssue !== 'client_account_unauthorized';
}

export function exportMessage(result: boolean | string): string {
  if (result === true) return '会话已导出';
  if (result === false) return '已取消导出';
  if (result.includes('too_large')) return '会话过大，无法导出';
  const common = commonSentence(result);
  if (common) return common;
  return '导出失败，请重试';
}
