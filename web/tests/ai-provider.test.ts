import { describe, expect, it } from 'vitest';
import {
  credentialText,
  formFromView,
  providerProblemFor,
  saveArguments,
  type AiProviderView,
} from '../src/aiprovider/providerForm';

const stored: AiProviderView = {
  serviceSource: 'custom',
  providerId: 'deepseek',
  providerLabel: 'DeepSeek',
  endpoint: 'https://api.deepseek.com/chat/completions',
  model: 'deepseek-chat',
  credentialConfigured: true,
  credentialIssue: null,
};

describe('the provider form', () => {
  it('starts from the stored view with an empty key field', () => {
    expect(formFromView(stored)).toEqual({
      serviceSource: 'custom',
      providerId: 'deepseek',
      endpoint: 'https://api.deepseek.com/chat/completions',
      model: 'deepseek-chat',
      apiKey: '',
    });
  });

  it.each([
    ['a named provider sends no endpoint of its own', { providerId: 'openai' as const, endpoint: 'https://x/' }, ''],
    ['the custom provider sends what was typed', { providerId: 'custom' as const, endpoint: 'http://localhost:1/v1' }, 'http://localhost:1/v1'],
  ])('%s', (_, change, endpoint) => {
    const args = saveArguments({ ...formFromView(stored), ...change });
    expect(args.endpoint).toBe(endpoint);
    // An untouched key field keeps the stored key on the native side.
    expect(args.apiKey).toBe('');
  });

  it.each([
    [{ credentialIssue: 'unreadable' as const }, '已保存的密钥无法读取，请清除后重新填写。'],
    [{ credentialIssue: 'missing' as const, credentialConfigured: false }, '尚未保存 API 密钥。'],
    [{}, '密钥已保存（不会显示）。'],
  ])('describes the key as %o', (change, text) => {
    expect(credentialText({ ...stored, ...change })).toBe(text);
  });

  // (provider, endpoint, key) → the words beside the key field.
  it.each([
    ['custom', 'http://127.0.0.1:11434/v1/chat/completions', false, '本机服务无需密钥。'],
    ['custom', 'http://localhost:8080/v1/chat/completions', false, '本机服务无需密钥。'],
    ['custom', 'http://[::1]:8080/v1/chat/completions', false, '本机服务无需密钥。'],
    ['custom', 'https://ai.example/v1/chat/completions', true, '密钥已保存（不会显示）。'],
    ['custom', 'https://ai.example/v1/chat/completions', false, '尚未保存 API 密钥。'],
    ['custom', 'http://127.0.0.1.example/v1', false, '尚未保存 API 密钥。'],
    ['openai', 'https://api.openai.com/v1/responses', true, '密钥已保存（不会显示）。'],
    ['openai', 'https://api.openai.com/v1/responses', false, '尚未保存 API 密钥。'],
  ] as const)('says for %s at %s with a key %s: %s', (providerId, endpoint, key, text) => {
    // As the native side reports it: a loopback custom service counts as set up without a key.
    const configured = key || (providerId === 'custom' && endpoint.startsWith('http://') && !endpoint.includes('.example'));
    const view = { ...stored, providerId, endpoint, credentialConfigured: configured, credentialIssue: configured ? null : ('missing' as const) };
    expect(credentialText(view)).toBe(text);
  });

  it('names known codes in sentences and shows unknown ones beside the general sentence', () => {
    expect(providerProblemFor('ai_authentication_failed')).toEqual({ text: '服务商拒绝了这个密钥，请检查 API 密钥。' });
    expect(providerProblemFor('no such table: ai_provider_settings')).toEqual({
      text: '操作没有完成，请稍后再试。',
      code: 'no such table: ai_provider_settings',
    });
  });
});
