// The AI provider section of the settings page: where language-model requests go, the own provider's
// endpoint, model and key (never shown back), clearing the key, and the connection test with its result.
import { useEffect, useState } from 'preact/hooks';
import { BridgeError, invoke } from '../bridge';
import type { Problem } from '../settings/messages';
import { Button, Segmented } from '../ui/controls';
import {
  credentialText,
  endpointEditable,
  formFromView,
  PROVIDER_OPTIONS,
  providerProblemFor,
  saveArguments,
  SOURCE_OPTIONS,
  type AiProviderView,
  type ProviderForm,
} from './providerForm';
import './provider.css';

const codeOf = (error: unknown) => (error instanceof BridgeError ? error.code : String(error));

type TestState = { kind: 'idle' } | { kind: 'running' } | { kind: 'passed' } | { kind: 'failed'; problem: Problem };

export function AiProviderSection() {
  const [view, setView] = useState<AiProviderView | null>(null);
  const [form, setForm] = useState<ProviderForm | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [test, setTest] = useState<TestState>({ kind: 'idle' });

  const show = (next: AiProviderView | null) => {
    if (!next) return;
    setView(next);
    setForm(formFromView(next));
    setProblem(null);
  };
  useEffect(() => {
    invoke<AiProviderView>('get_ai_provider_settings')
      .then(show)
      .catch((error) => setProblem(providerProblemFor(codeOf(error))));
  }, []);

  const run = (command: string, args: Record<string, string> = {}) =>
    invoke<AiProviderView>(command, args)
      .then((next) => {
        show(next);
        setTest({ kind: 'idle' });
      })
      .catch((error) => setProblem(providerProblemFor(codeOf(error))));
  const testConnection = () => {
    setTest({ kind: 'running' });
    invoke<null>('test_ai_provider_connection')
      .then(() => setTest({ kind: 'passed' }))
      .catch((error) => setTest({ kind: 'failed', problem: providerProblemFor(codeOf(error)) }));
  };

  if (!form || !view) {
    return (
      <section class="settings-section" aria-labelledby="settings-ai-provider">
        <h2 id="settings-ai-provider">AI 服务</h2>
        {problem && <p class="settings-problem" role="alert">{problem.text}</p>}
      </section>
    );
  }
  const edit = (change: Partial<ProviderForm>) => setForm({ ...form, ...change });
  const own = form.serviceSource === 'custom';
  return (
    <section class="settings-section" aria-labelledby="settings-ai-provider">
      <h2 id="settings-ai-provider">AI 服务</h2>
      <div class="settings-row">
        <span class="settings-row-title">服务来源</span>
        <Segmented label="服务来源" value={form.serviceSource} options={SOURCE_OPTIONS} onChange={(serviceSource) => edit({ serviceSource })} />
      </div>
      {own && (
        <div class="ai-provider-fields">
          <div class="settings-row">
            <span class="settings-row-title">服务商</span>
            <Segmented label="服务商" value={form.providerId} options={PROVIDER_OPTIONS} onChange={(providerId) => edit({ providerId })} />
          </div>
          <label class="ai-provider-field">
            <span>服务地址</span>
            <input
              type="url"
              value={endpointEditable(form) ? form.endpoint : ''}
              placeholder={endpointEditable(form) ? 'https://… 或 http://localhost:端口/…' : '使用内置地址'}
              disabled={!endpointEditable(form)}
              onInput={(event) => edit({ endpoint: (event.target as HTMLInputElement).value })}
            />
          </label>
          <label class="ai-provider-field">
            <span>模型</span>
            <input type="text" value={form.model} onInput={(event) => edit({ model: (event.target as HTMLInputElement).value })} />
          </label>
          <label class="ai-provider-field">
            <span>API 密钥</span>
            <input
              type="password"
              autocomplete="off"
              placeholder={view.credentialConfigured ? '留空则保留已保存的密钥' : ''}
              value={form.apiKey}
              onInput={(event) => edit({ apiKey: (event.target as HTMLInputElement).value })}
            />
          </label>
          <p class="ai-provider-credential">{credentialText(view)}</p>
        </div>
      )}
      <div class="ai-provider-actions">
        <Button tone="primary" onClick={() => run('save_ai_provider_settings', saveArguments(form))}>
          保存
        </Button>
        {own && view.credentialConfigured && (
          <Button onClick={() => run('clear_ai_provider_credential')}>清除密钥</Button>
        )}
        {own && (
          <Button onClick={testConnection} disabled={test.kind === 'running'}>
            {test.kind === 'running' ? '正在测试…' : '测试连接'}
          </Button>
        )}
      </div>
      {test.kind === 'passed' && <p class="ai-provider-test-passed" role="status">连接成功。</p>}
      {test.kind === 'failed' && (
        <p class="settings-problem" role="alert">
          {test.problem.text}
          {test.problem.code && <small class="settings-code">{test.problem.code}</small>}
        </p>
      )}
      {problem && (
        <p class="settings-problem" role="alert">
          {problem.text}
          {problem.code && <small class="settings-code">{problem.code}</small>}
        </p>
      )}
    </section>
  );
}
