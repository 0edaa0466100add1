// The AI provider section of the settings page: where language-model requests go, the own provider's
// endpoint, model and key (never shown back), clearing the key, and the connection test with its result.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, ProblemLine, Segmented, TextField, type Problem } from '../ui';
import { clearProviderCredential, getProviderSettings, saveProviderSettings, testProviderConnection } from './api';
import {
  credentialText,
  endpointEditable,
  formFromView,
  invalidField,
  keyNotNeeded,
  PROVIDER_OPTIONS,
  providerProblemFor,
  saveArguments,
  SOURCE_OPTIONS,
  testProblemFor,
  withProvider,
  type AiProviderView,
  type ProviderForm,
} from './providerForm';
import { useRequestedSection } from '../settings-kit/sections';
import './provider.css';

type TestState = { kind: 'idle' } | { kind: 'running' } | { kind: 'passed' } | { kind: 'failed'; problem: Problem };

// The stored view, the form filled in from it, and the three actions: every answer of a change replaces both.
function useProviderSettings() {
  const [view, setView] = useState<AiProviderView | null>(null);
  const [form, setForm] = useState<ProviderForm | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [invalid, setInvalid] = useState<keyof ProviderForm | null>(null);
  const [saved, setSaved] = useState(false);
  const [test, setTest] = useState<TestState>({ kind: 'idle' });
  const refuse = (error: unknown) => {
    const code = errorCode(error);
    setProblem(providerProblemFor(code));
    setInvalid(invalidField(code));
  };

  const show = (next: AiProviderView | null) => {
    if (!next) return;
    setView(next);
    setForm(formFromView(next));
    setProblem(null);
  };
  useEffect(() => {
    getProviderSettings().then(show).catch(refuse);
  }, []);

  const change = (request: Promise<AiProviderView>, savedNow: boolean) =>
    request
      .then((next) => {
        show(next);
        setInvalid(null);
        setSaved(savedNow);
        setTest({ kind: 'idle' });
      })
      .catch((error) => {
        setSaved(false);
        refuse(error);
      });
  const save = (current: ProviderForm) => change(saveProviderSettings(saveArguments(current)), true);
  const clearKey = () => change(clearProviderCredential(), false);
  const testConnection = () => {
    setTest({ kind: 'running' });
    testProviderConnection()
      .then(() => setTest({ kind: 'passed' }))
      .catch((error) => setTest({ kind: 'failed', problem: form ? testProblemFor(errorCode(error), form) : providerProblemFor(errorCode(error)) }));
  };
  // Any change makes "已保存" and an earlier test result stale; a field the user changes is no longer marked.
  const edit = (next: Partial<ProviderForm>) => {
    setSaved(false);
    setTest({ kind: 'idle' });
    if (invalid && invalid in next) setInvalid(null);
    setForm((current) => {
      if (!current || !view) return current;
      const changed = next.providerId && next.providerId !== current.providerId ? withProvider(current, view, next.providerId) : current;
      return { ...changed, ...next, ...(next.providerId ? { endpoint: changed.endpoint } : {}) };
    });
  };
  return { view, form, problem, invalid, saved, test, edit, save, clearKey, testConnection };
}

function OwnProviderFields({
  view,
  form,
  invalid,
  edit,
}: {
  view: AiProviderView;
  form: ProviderForm;
  invalid: keyof ProviderForm | null;
  edit: (next: Partial<ProviderForm>) => void;
}) {
  const editable = endpointEditable(form);
  return (
    <div class="ai-provider-fields">
      <div class="settings-row">
        <span class="settings-row-title">服务商</span>
        <Segmented label="服务商" value={form.providerId} options={PROVIDER_OPTIONS} onChange={(providerId) => edit({ providerId })} />
      </div>
      <TextField
        layout="above"
        label="服务地址"
        type="url"
        value={editable ? form.endpoint : ''}
        placeholder={editable ? 'https://…/v1/chat/completions 或 http://localhost:端口/v1/chat/completions' : '使用内置地址'}
        disabled={!editable}
        invalid={invalid === 'endpoint'}
        onInput={(endpoint) => edit({ endpoint })}
      />
      <TextField layout="above" label="模型" value={form.model} invalid={invalid === 'model'} onInput={(model) => edit({ model })} />
      <TextField
        layout="above"
        label="API 密钥"
        type="password"
        autocomplete="off"
        placeholder={keyNotNeeded(form) ? '本机服务可以不填' : view.credentialConfigured ? '留空则保留已保存的密钥' : ''}
        value={form.apiKey}
        invalid={invalid === 'apiKey'}
        onInput={(apiKey) => edit({ apiKey })}
      />
      <p class="ai-provider-credential">{credentialText(view)}</p>
    </div>
  );
}

export function AiProviderSection() {
  const { view, form, problem, invalid, saved, test, edit, save, clearKey, testConnection } = useProviderSettings();
  const section = useRef<HTMLElement | null>(null);
  useRequestedSection('ai-provider', form !== null, section);

  if (!form || !view) {
    return (
      <section ref={section} class="settings-section panel" aria-labelledby="settings-ai-provider">
        <h2 id="settings-ai-provider">AI 服务</h2>
        {/* Before the settings are read the section names the failure in words only. */}
        <ProblemLine problem={problem && { text: problem.text }} />
      </section>
    );
  }
  const own = form.serviceSource === 'custom';
  return (
    <section ref={section} class="settings-section panel" aria-labelledby="settings-ai-provider">
      <h2 id="settings-ai-provider">AI 服务</h2>
      <div class="settings-row">
        <span class="settings-row-title">服务来源</span>
        <Segmented label="服务来源" value={form.serviceSource} options={SOURCE_OPTIONS} onChange={(serviceSource) => edit({ serviceSource })} />
      </div>
      {own && <OwnProviderFields view={view} form={form} invalid={invalid} edit={edit} />}
      <div class="ai-provider-actions">
        <Button tone="primary" onClick={() => save(form)}>
          保存
        </Button>
        {own && view.credentialConfigured && !keyNotNeeded(view) && <Button onClick={clearKey}>清除密钥</Button>}
        {own && (
          <Button onClick={testConnection} disabled={test.kind === 'running'}>
            {test.kind === 'running' ? '正在测试…' : '测试连接'}
          </Button>
        )}
      </div>
      {(test.kind === 'passed' || saved) && (
        <p class="ai-provider-test-passed" role="status">
          {test.kind === 'passed' ? '连接成功。' : '已保存。'}
        </p>
      )}
      <ProblemLine problem={test.kind === 'failed' ? test.problem : null} />
      <ProblemLine problem={problem} />
    </section>
  );
}
