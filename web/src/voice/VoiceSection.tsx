// The voice section of the settings page: the recognition engine, where a result goes, how it is polished,
// whether a successful recording is kept and how long the history is kept; then the speech provider
// profiles, the hotwords and the voice history. Every change is saved at once; the section shows what the
// native side stored.
import { useEffect, useRef, useState } from 'preact/hooks';
import { getStatus as getAccountStatus } from '../account/api';
import { getProviderSettings } from '../aiprovider/api';
import { errorCode } from '../bridge';
import { Row } from '../settings-kit/parts';
import { requestSettingsSection, useRequestedSection } from '../settings-kit/sections';
import { useSavedValue } from '../settings-kit/useSavedValue';
import { Button, ProblemLine, Segmented, Switch, type Problem } from '../ui';
import { getVoiceSettings, saveVoiceSettings, type VoiceSettings } from './api';
import { HistoryPanel } from './HistoryPanel';
import { HotwordsPanel } from './HotwordsPanel';
import {
  DAY_CHOICES,
  dayLabel,
  ENGINE_OPTIONS,
  OUTPUT_OPTIONS,
  POLISHING_OPTIONS,
  polishingHint,
  SIZE_CHOICES,
  sizeLabel,
  voiceProblemFor,
} from './messages';
import { ProfilesPanel } from './ProfilesPanel';
import './voice.css';

function useVoiceSettings() {
  const [problem, setProblem] = useState<Problem | null>(null);
  // Bumped after every save, so that the hotword list reads its support again for the new engine.
  const [revision, setRevision] = useState(0);
  const bump = () => setRevision((r) => r + 1);
  const failed = (error: unknown) => setProblem(voiceProblemFor(errorCode(error)));
  const saved = useSavedValue<VoiceSettings | null>({
    initial: null,
    read: getVoiceSettings,
    // The controls are shown only once the settings are read, so a save always has them.
    write: (value) => saveVoiceSettings(value!),
    onSaved: () => {
      setProblem(null);
      bump();
    },
    onReadFailure: failed,
    onWriteFailure: failed,
  });
  const change = (next: Partial<VoiceSettings>) => {
    if (saved.value) saved.save((wanted) => ({ ...wanted!, ...next }));
  };
  return { settings: saved.value, problem, change, revision, bump };
}

// Whether a language model can polish the text: the makers' service, or a service of the user's own that is
// set up. Read again whenever the window comes back, after the user set one up elsewhere.
function useAiServiceUsable(): boolean | null {
  const [usable, setUsable] = useState<boolean | null>(null);
  useEffect(() => {
    const read = () =>
      getProviderSettings()
        .then((view) =>
          view.serviceSource === 'account'
            ? // The account's service polishes for a signed-in user only, never for a guest: a new user, whose
              // stored choice is the account's service, has none.
              getAccountStatus().then(
                (account) => account?.user != null,
                () => false,
              )
            : view.credentialConfigured && view.credentialIssue === null,
        )
        .then(setUsable)
        .catch(() => setUsable(null));
    void read();
    window.addEventListener('focus', read);
    return () => window.removeEventListener('focus', read);
  }, []);
  return usable;
}

// The choices with the stored value among them, even when it is none of the usual ones.
function withStored(choices: number[], stored: number, label: (n: number) => string) {
  const values = choices.includes(stored) ? choices : [...choices, stored].sort((a, b) => a - b);
  return values.map((value) => ({ value: String(value), label: label(value) }));
}

export function VoiceSection() {
  const { settings, problem, change, revision, bump } = useVoiceSettings();
  const aiUsable = useAiServiceUsable();
  const section = useRef<HTMLElement | null>(null);
  // The dictation bar's 去设置 sends the user here: the engine is the first control.
  useRequestedSection('voice', settings !== null, section);
  return (
    <section ref={section} class="settings-section panel voice-section" aria-labelledby="settings-voice">
      <h2 id="settings-voice">语音输入</h2>
      {settings && (
        <>
          <Row title="识别引擎" hint={settings.engineMode === 'cloud' || settings.engineMode === 'self_hosted' ? '使用下方最近保存的服务配置' : undefined}>
            <Segmented label="识别引擎" value={settings.engineMode} options={ENGINE_OPTIONS} onChange={(engineMode) => change({ engineMode })} />
          </Row>
          <Row title="识别结果" hint={settings.outputMode === 'direct' ? '直接粘贴到正在输入的位置' : '先在工作台里查看和修改'}>
            <Segmented label="识别结果" value={settings.outputMode} options={OUTPUT_OPTIONS} onChange={(outputMode) => change({ outputMode })} />
          </Row>
          <Row title="润色" hint={aiUsable === false ? polishingHint(settings.polishingMode) : undefined}>
            <Segmented label="润色" value={settings.polishingMode} options={POLISHING_OPTIONS} onChange={(polishingMode) => change({ polishingMode })} />
            {aiUsable === false && <Button onClick={() => requestSettingsSection('ai-provider')}>设置 AI 服务</Button>}
          </Row>
          <Row title="保留成功的录音" hint="识别成功的录音随记录保存">
            <Switch label="保留成功的录音" checked={settings.keepSuccessAudio} onChange={(keepSuccessAudio) => change({ keepSuccessAudio })} />
          </Row>
          <Row title="记录保留天数" hint="更早的记录自动删除">
            <Segmented
              label="记录保留天数"
              value={String(settings.retentionDays)}
              options={withStored(DAY_CHOICES, settings.retentionDays, dayLabel)}
              onChange={(days) => change({ retentionDays: Number(days) })}
            />
          </Row>
          <Row title="记录占用上限" hint="超出时先删最早的">
            <Segmented
              label="记录占用上限"
              value={String(settings.retentionMaxBytes)}
              options={withStored(SIZE_CHOICES, settings.retentionMaxBytes, sizeLabel)}
              onChange={(bytes) => change({ retentionMaxBytes: Number(bytes) })}
            />
          </Row>
        </>
      )}
      <ProblemLine problem={problem} />
      {settings && (
        <>
          <ProfilesPanel onSaved={bump} engineMode={settings.engineMode} />
          <HotwordsPanel revision={revision} />
          <HistoryPanel />
        </>
      )}
    </section>
  );
}
