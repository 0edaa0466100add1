// The AI provider section of the settings page against a fake native side that keeps the provider as the
// provider settings do: the key is stored but never sent back.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ok, PageHarness, refuse, type FakeAnswer } from './page-harness';

const harness = new PageHarness();
beforeAll(() => harness.start());
afterAll(() => harness.stop());

class FakeProviderSettings {
  key = '';
  testAnswer: FakeAnswer = ok(null);
  view = {
    serviceSource: 'custom',
    providerId: 'openai',
    providerLabel: 'OpenAI',
    endpoint: 'https://api.openai.com/v1/responses',
    model: 'gpt-5-mini',
    credentialConfigured: false,
    credentialIssue: 'missing' as string | null,
  };

  answer = (command: string, args: Record<string, unknown>): FakeAnswer => {
    switch (command) {
      // The workbench shows the settings page (older pages show it without asking).
      case 'get_workbench_page':
        return ok({ page: 'settings', revision: 1 });
      case 'get_ai_provider_settings':
        return ok(this.view);
      case 'save_ai_provider_settings': {
        const endpoint = String(args.endpoint);
        if (args.providerId === 'custom' && !endpoint.startsWith('https://') && !endpoint.startsWith('http://localhost'))
          return refuse('ai_endpoint_invalid');
        if (args.apiKey) this.key = String(args.apiKey);
        const loopback = args.providerId === 'custom' && endpoint.startsWith('http://localhost');
        Object.assign(this.view, {
          serviceSource: args.serviceSource,
          providerId: args.providerId,
          providerLabel: args.providerId === 'custom' ? '自定义 AI 服务' : 'OpenAI',
          endpoint: args.providerId === 'custom' ? endpoint : this.view.endpoint,
          model: args.model,
          credentialConfigured: this.key !== '' || loopback,
          credentialIssue: this.key !== '' || loopback ? null : 'missing',
        });
        return ok(this.view);
      }
      case 'clear_ai_provider_credential':
        this.key = '';
        Object.assign(this.view, { credentialConfigured: false, credentialIssue: 'missing' });
        return ok(this.view);
      case 'test_ai_provider_connection':
        return this.testAnswer;
      default:
        return ok(null);
    }
  };
}

// The section with nothing saved yet, switched to the custom provider.
async function openOnCustom(native: FakeProviderSettings) {
  const { page } = await harness.open('launcher', native.answer);
  page.setDefaultTimeout(10000);
  const section = page.locator('section[aria-labelledby="settings-ai-provider"]');
  await expect.poll(() => section.textContent(), { timeout: 20000 }).toContain('尚未保存 API 密钥');
  await section.getByRole('radio', { name: '自定义 AI 服务' }).click();
  return { page, section, endpoint: section.getByLabel('服务地址') };
}

describe('the AI provider section', () => {
  it('saves the own provider, never shows the key back, clears it and tests the connection', async () => {
    const native = new FakeProviderSettings();
    const { page, calls } = await harness.open('launcher', native.answer);
    page.setDefaultTimeout(10000);
    const section = page.locator('section[aria-labelledby="settings-ai-provider"]');
    await expect.poll(() => section.textContent(), { timeout: 20000 }).toContain('尚未保存 API 密钥');

    await section.getByRole('radio', { name: '自定义 AI 服务' }).click();
    await section.getByLabel('服务地址').fill('http://192.168.1.9/v1');
    await section.getByLabel('模型').fill('llama3');
    await section.getByLabel('API 密钥').fill('sk-page-secret');
    await section.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('本机的 http 地址');

    await section.getByLabel('服务地址').fill('https://ai.example/v1');
    await section.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => section.textContent()).toContain('密钥已保存（不会显示）');
    expect(native.key).toBe('sk-page-secret');
    expect(await section.getByLabel('API 密钥').inputValue()).toBe('');
    expect(await page.content()).not.toContain('sk-page-secret');

    // Saving again without typing a key sends an empty one, which keeps the stored key.
    await section.getByLabel('模型').fill('llama3.1');
    await section.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => native.view.model).toBe('llama3.1');
    expect(calls.filter((call) => call.command === 'save_ai_provider_settings').at(-1)?.args).toEqual({
      serviceSource: 'custom',
      providerId: 'custom',
      endpoint: 'https://ai.example/v1',
      model: 'llama3.1',
      apiKey: '',
    });
    expect(native.key).toBe('sk-page-secret');

    await section.getByRole('button', { name: '测试连接' }).click();
    await expect.poll(() => section.getByRole('status').textContent()).toContain('连接成功');
    native.testAnswer = refuse('ai_authentication_failed');
    await section.getByRole('button', { name: '测试连接' }).click();
    await expect.poll(() => section.getByRole('alert').textContent()).toContain('服务商拒绝了这个密钥');

    await section.getByRole('button', { name: '清除密钥' }).click();
    await expect.poll(() => section.textContent()).toContain('尚未保存 API 密钥');
    expect(native.key).toBe('');
    await page.close();
  });

  it('asks no key of a service on this machine, before saving and after', async () => {
    const native = new FakeProviderSettings();
    native.testAnswer = refuse('ai_provider_not_configured');
    const { page, section, endpoint } = await openOnCustom(native);
    expect(await endpoint.getAttribute('placeholder')).toContain('/v1/chat/completions');
    await endpoint.fill('http://localhost:11434/v1/chat/completions');
    await section.getByLabel('模型').fill('llama3');
    // Tested before it was saved: what is missing is the save, not a key.
    await section.getByRole('button', { name: '测试连接' }).click();
    await expect.poll(() => section.getByRole('alert').textContent()).toBe('请先保存服务地址和模型，本机服务无需密钥。');

    await section.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => section.locator('.ai-provider-credential').textContent()).toBe('本机服务无需密钥。');
    expect(await section.getByRole('button', { name: '清除密钥' }).count()).toBe(0);
    expect(await section.textContent()).not.toContain('密钥已保存');
    await page.close();
  });

  it('starts the custom provider empty, marks a refused field, says when it saved and drops a stale test result', async () => {
    const native = new FakeProviderSettings();
    const { page, section, endpoint } = await openOnCustom(native);
    // Not the built-in address of the provider chosen before.
    expect(await endpoint.inputValue()).toBe('');

    await endpoint.fill('ftp://nowhere');
    await section.getByLabel('模型').fill('llama3');
    await section.getByLabel('API 密钥').fill('sk-page-secret');
    await section.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => endpoint.getAttribute('aria-invalid')).toBe('true');
    expect(await section.getByLabel('模型').getAttribute('aria-invalid')).toBeNull();
    await endpoint.fill('https://ai.example/v1');
    expect(await endpoint.getAttribute('aria-invalid')).toBeNull();

    await section.getByRole('button', { name: '保存' }).click();
    await expect.poll(() => section.getByRole('status').textContent()).toBe('已保存。');
    await section.getByLabel('模型').fill('llama3.1');
    expect(await section.getByRole('status').count()).toBe(0);

    await section.getByRole('button', { name: '测试连接' }).click();
    await expect.poll(() => section.getByRole('status').textContent()).toBe('连接成功。');
    await section.getByRole('radio', { name: 'DeepSeek' }).click();
    expect(await section.getByRole('status').count()).toBe(0);
    await page.close();
  });
});
