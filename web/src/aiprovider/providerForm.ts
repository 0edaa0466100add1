// The AI provider settings as the page edits them: the stored view, the form the user fills in, the
// arguments of the save (the key is sent only when the user typed one; it is never shown back), and the
// sentences for the codes the provider commands answer.
import { commonSentence } from '../bridge';
import type { Problem } from '../ui';

export type ServiceSource = 'custom' | 'account';
export type ProviderId = 'openai' | 'deepseek' | 'custom';

export interface AiProviderView {
  serviceSource: ServiceSource;
  providerId: ProviderId;
  providerLabel: string;
  endpoint: string;
  model: string;
  credentialConfigured: boolean;
  credentialIssue: 'missing' | 'unreadable' | null;
}

export interface ProviderForm {
  serviceSource: ServiceSource;
  providerId: ProviderId;
  endpoint: string;
  model: string;
  apiKey: string;
}

export const SOURCE_OPTIONS: ReadonlyArray<{ value: ServiceSource; label: string }> = [
  { value: 'account', label: '账号服务' },
  { value: 'custom', label: '自己的服务' },
];

export const PROVIDER_OPTIONS: ReadonlyArray<{ value: ProviderId; label: string }> = [
  { value: 'openai', label: 'OpenAI' },
  { value: 'deepseek', label: 'DeepSeek' },
  { value: 'custom', label: '自定义 AI 服务' },
];

// The form shows what is stored, with an empty key field whatever is stored.
export function formFromView(view: AiProviderView): ProviderForm {
  return {
    serviceSource: view.serviceSource,
    providerId: view.providerId,
    endpoint: view.endpoint,
    model: view.model,
    apiKey: '',
  };
}

// Only the custom provider takes an endpoint; the named ones use their built-in one.
export const endpointEditable = (form: ProviderForm) => form.providerId === 'custom';

// A change of provider: the custom one starts from its own stored address, never from the built-in address
// of the provider chosen before.
export function withProvider(form: ProviderForm, view: AiProviderView, providerId: ProviderId): ProviderForm {
  const endpoint = providerId === 'custom' && view.providerId === 'custom' ? view.endpoint : '';
  return { ...form, providerId, endpoint };
}

// The field a refusal is about, to mark it.
export function invalidField(code: string | null): keyof ProviderForm | null {
  if (code === 'ai_endpoint_invalid') return 'endpoint';
  if (code === 'ai_model_invalid') return 'model';
  if (code === 'ai_credential_invalid') return 'apiKey';
  return null;
}

export function saveArguments(form: ProviderForm): Record<string, string> {
  return {
    serviceSource: form.serviceSource,
    providerId: form.providerId,
    endpoint: endpointEditable(form) ? form.endpoint : '',
    model: form.model,
    apiKey: form.apiKey,
  };
}

// A plain-http address on this machine, as the native side admits one without a key.
export function isLoopbackHttp(endpoint: string): boolean {
  try {
    const url = new URL(endpoint);
    return (
      url.protocol === 'http:' &&
      ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname) &&
      !url.username &&
      !url.password &&
      !url.search &&
      !url.hash
    );
  } catch {
    return false;
  }
}

// The custom service on this machine needs no key: it counts as set up without one.
export const keyNotNeeded = (provider: { providerId: ProviderId; endpoint: string }) =>
  provider.providerId === 'custom' && isLoopbackHttp(provider.endpoint);

export function credentialText(view: AiProviderView): string {
  if (view.credentialIssue === 'unreadable') return '已保存的密钥无法读取，请清除后重新填写。';
  if (keyNotNeeded(view)) return '本机服务无需密钥。';
  if (view.credentialIssue === 'missing') return '尚未保存 API 密钥。';
  return view.credentialConfigured ? '密钥已保存（不会显示）。' : '';
}

// The connection test checks what is saved: before a service on this machine is saved it is the address
// and model that are missing, never a key.
export function testProblemFor(code: string, form: ProviderForm): Problem {
  if (code === 'ai_provider_not_configured' && keyNotNeeded(form)) return { text: '请先保存服务地址和模型，本机服务无需密钥。' };
  return providerProblemFor(code);
}

const SENTENCES: Record<string, string> = {
  settings_window_required: '这项设置只能在工作台里修改。',
  ai_source_invalid: '请选择使用账号服务还是自己的服务。',
  ai_provider_invalid: '请选择一个 AI 服务商。',
  ai_model_invalid: '模型名称不能为空，最长 160 个字节，且不能含控制字符。',
  ai_endpoint_invalid: '服务地址需要是 https 地址，或本机的 http 地址（localhost、127.0.0.1、[::1]），且不能带用户名、查询或片段。',
  ai_credential_invalid: 'API 密钥的长度需要在 8 到 8192 个字节之间。',
  ai_provider_not_configured: '请先保存服务商和 API 密钥。',
  ai_account_service_unavailable: '连接测试只检查自己的服务；当前使用的是账号服务。',
  ai_decrypt_failed: '已保存的密钥无法读取，请清除后重新填写。',
  ai_provider_store_lock_failed: 'AI 服务设置暂时不可用，请稍后再试。',
  ai_authentication_failed: '服务商拒绝了这个密钥，请检查 API 密钥。',
  ai_rate_limited: '服务商暂时限制了请求（额度或频率），请稍后再试。',
  ai_provider_unavailable: '服务商暂时不可用，请稍后再试。',
  ai_protocol_failed: '服务商的回答不符合预期，请检查服务地址和模型。',
  ai_request_timeout: '连接服务商超时，请检查网络或服务地址。',
  ai_network_failed: '无法连接到服务商，请检查网络或服务地址。',
};

const GENERAL = '操作没有完成，请稍后再试。';

export function providerProblemFor(code: string): Problem {
  const sentence = SENTENCES[code] ?? commonSentence(code);
  return sentence ? { text: sentence } : { text: GENERAL, code };
}
