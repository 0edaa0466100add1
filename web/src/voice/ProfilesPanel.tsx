// The speech provider profiles: the saved ones (most recently saved first, which is the one recognition
// uses for its kind), and a form to add one or change one. The key field is always empty: a stored key is
// never shown back, and an empty field keeps it while provider and endpoint stay the same.
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, List, ListRow, ListRowButton, ProblemLine, Segmented, TextField, type Problem } from '../ui';
import { listProviderProfiles, saveProviderProfile, testProviderEndpoint, type ProfileInput, type ProviderId, type ProviderProfile } from './api';
import { PROVIDER_LABELS, providerOptionsFor, voiceProblemFor } from './messages';

// Where each provider usually answers and with which speech model; a choice fills them in while the user
// has not typed an address or model of their own.
const DEFAULTS: Partial<Record<ProviderId, { endpoint: string; model: string }>> = {
  openai: { endpoint: 'https://api.openai.com/v1', model: 'whisper-1' },
  groq: { endpoint: 'https://api.groq.com/openai/v1', model: 'whisper-large-v3' },
  qwen: { endpoint: 'https://dashscope.aliyuncs.com/compatible-mode/v1', model: 'qwen3-asr-flash' },
  self_hosted: { endpoint: 'http://localhost:8000/v1', model: 'whisper-1' },
};
// A new profile starts on the kind the engine choice asks for, with that kind's address and model.
function emptyProfile(engineMode: string): ProfileInput {
  const providerId: ProviderId = engineMode === 'self_hosted' ? 'self_hosted' : 'openai';
  return { profileId: null, providerId, endpoint: DEFAULTS[providerId]?.endpoint ?? '', model: DEFAULTS[providerId]?.model ?? '', credential: '' };
}

function chooseProvider(form: ProfileInput, providerId: ProviderId): ProfileInput {
  const before = DEFAULTS[form.providerId];
  const after = DEFAULTS[providerId];
  const untouched = (field: 'endpoint' | 'model') => form[field] === '' || form[field] === before?.[field];
  return {
    ...form,
    providerId,
    endpoint: untouched('endpoint') ? (after?.endpoint ?? '') : form.endpoint,
    model: untouched('model') ? (after?.model ?? '') : form.model,
  };
}

function keyText(profile: ProviderProfile): string {
  if (profile.credentialConfigured) return '密钥已保存（不会显示）';
  // A server of the user's own on this machine or network is asked without a key.
  return profile.providerId === 'self_hosted' ? '无需密钥' : '未保存密钥';
}

export function ProfilesPanel({ onSaved, engineMode }: { onSaved: () => void; engineMode: string }) {
  const [profiles, setProfiles] = useState<ProviderProfile[] | null>(null);
  const [form, setForm] = useState<ProfileInput | null>(null);
  const [editing, setEditing] = useState<ProviderProfile | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [checked, setChecked] = useState<string | null>(null);

  const load = () =>
    listProviderProfiles()
      .then(setProfiles)
      .catch((error) => setProblem(voiceProblemFor(errorCode(error))));
  useEffect(() => {
    void load();
  }, []);

  const open = (profile: ProviderProfile | null) => {
    setEditing(profile);
    setProblem(null);
    setChecked(null);
    setForm(profile ? { profileId: profile.profileId, providerId: profile.providerId, endpoint: profile.endpoint, model: profile.model, credential: '' } : emptyProfile(engineMode));
  };
  const edit = (next: Partial<ProfileInput>) => setForm((current) => (current ? { ...current, ...next } : current));
  // The saved profile is what recognition uses, so that is what is checked (unsaved edits are not).
  const check = (profile: ProviderProfile) => {
    setProblem(null);
    setChecked(null);
    testProviderEndpoint(profile.profileId)
      .then(() => setChecked(`服务地址可以用于${PROVIDER_LABELS[profile.providerId] ?? profile.providerId}识别（只检查地址，没有联网）。`))
      .catch((error) => setProblem(voiceProblemFor(errorCode(error))));
  };
  const save = () => {
    if (!form) return;
    setChecked(null);
    saveProviderProfile(form)
      .then(() => {
        setForm(null);
        setEditing(null);
        setProblem(null);
        onSaved();
        return load();
      })
      .catch((error) => setProblem(voiceProblemFor(errorCode(error))));
  };

  return (
    <div class="voice-block" aria-labelledby="voice-profiles-title" role="group">
      <h3 id="voice-profiles-title">语音服务配置</h3>
      <p class="settings-hint">云端服务和自建服务使用这里最近保存的配置。</p>
      {profiles && profiles.length === 0 && !form && <p class="settings-empty">还没有服务配置。</p>}
      {profiles && profiles.length > 0 && (
        <List>
          {profiles.map((profile) => (
            <ListRow
              key={profile.profileId}
              current={editing?.profileId === profile.profileId}
              class="voice-profile-row"
              actions={
                <Button tone="quiet" onClick={() => open(profile)}>
                  编辑
                </Button>
              }
            >
              <ListRowButton
                title={`${PROVIDER_LABELS[profile.providerId] ?? profile.providerId} · ${profile.model}`}
                detail={`${profile.endpoint} · ${keyText(profile)}`}
                onClick={() => open(profile)}
              />
            </ListRow>
          ))}
        </List>
      )}
      {form ? (
        <div class="voice-form" role="form" aria-label={form.profileId === null ? '新的服务配置' : '修改服务配置'}>
          <div class="voice-choices">
            <Segmented label="服务商" value={form.providerId} options={providerOptionsFor(form.providerId)} onChange={(providerId) => setForm((current) => (current ? chooseProvider(current, providerId) : current))} />
          </div>
          <TextField layout="above" label="服务地址" type="url" value={form.endpoint} placeholder="https://… 或 http://localhost:端口/…" onInput={(endpoint) => edit({ endpoint })} />
          <TextField layout="above" label="模型" value={form.model} onInput={(model) => edit({ model })} />
          <TextField
            layout="above"
            label="API 密钥"
            type="password"
            autocomplete="off"
            value={form.credential}
            placeholder={
              editing?.credentialConfigured ? '留空则保留已保存的密钥（更换服务商或地址时会清除）' : form.providerId === 'self_hosted' ? '自建服务可以不填' : ''
            }
            onInput={(credential) => edit({ credential })}
            onKeyDown={(event) => event.key === 'Enter' && save()}
          />
          <div class="settings-actions">
            <Button tone="primary" onClick={save}>
              保存配置
            </Button>
            {editing && <Button onClick={() => check(editing)}>检查已保存的地址</Button>}
            <Button
              onClick={() => {
                setForm(null);
                setEditing(null);
                setProblem(null);
                setChecked(null);
              }}
            >
              取消
            </Button>
          </div>
        </div>
      ) : (
        <div class="settings-actions">
          <Button onClick={() => open(null)}>添加服务配置</Button>
        </div>
      )}
      {checked && (
        <p class="settings-notice" role="status">
          {checked}
        </p>
      )}
      <ProblemLine problem={problem} />
    </div>
  );
}
