// The settings page of the workbench: the pet (size, figure, click mode), starting with the desktop session,
// appearance (applied live), the capture setting, the global shortcuts with their recording, the account,
// the AI provider, voice input, the local models, the local usage summary and updates. Every change is saved at once;
// the page shows what the native side stored. "完成" leaves for the tools page.
import { useEffect, useState } from 'preact/hooks';
import { AccountSection } from '../account/AccountSection';
import { AiProviderSection } from '../aiprovider/AiProviderSection';
import { errorCode, logFailure } from '../bridge';
import { StartupSection } from '../startup/StartupSection';
import { TranslationModelSection } from '../translation/TranslationModelSection';
import { onUpdaterFrame, updaterFrame } from '../updater/api';
import { UpdateSection } from '../updater/UpdateSection';
import { Button, ProblemLine, type Problem } from '../ui';
import { PetSection } from '../views/pet/PetSection';
import { VoiceSection } from '../voice/VoiceSection';
import { AppearanceSection } from './AppearanceSection';
import { closeSettings, endShortcutRecording } from './api';
import { CaptureSection } from './CaptureSection';
import { problemFor } from './messages';
import { OcrModelSection } from './ocr/OcrModelSection';
import { ShortcutSection } from './ShortcutSection';
import { UsageSection } from './UsageSection';
import './settings.css';

// A shortcut recording ends before the page goes, so that the suspended shortcuts come back; its failure
// does not keep the user on the page.
function useClose() {
  const [problem, setProblem] = useState<Problem | null>(null);
  const close = () =>
    endShortcutRecording()
      .catch(logFailure('ending the shortcut recording'))
      .then(closeSettings)
      .then(
        () => setProblem(null),
        (error: unknown) => setProblem(problemFor(errorCode(error))),
      );
  return { problem, close };
}

// While a required update is enforced the page is there for it: its section comes first.
function useUpdateEnforced() {
  const [enforced, setEnforced] = useState(updaterFrame().enforced);
  useEffect(() => onUpdaterFrame(() => setEnforced(updaterFrame().enforced)), []);
  return enforced;
}

export function SettingsPage() {
  const { problem, close } = useClose();
  const updateFirst = useUpdateEnforced();
  return (
    <div class="settings-page panel-stack">
      <div class="settings-bar">
        <span class="settings-bar-text">修改会立即保存。</span>
        <Button tone="primary" onClick={() => void close()}>
          完成
        </Button>
      </div>
      <ProblemLine problem={problem} />
      {updateFirst && <UpdateSection key="update" />}
      <PetSection />
      <StartupSection />
      <AppearanceSection />
      <CaptureSection />
      <OcrModelSection />
      <TranslationModelSection />
      <ShortcutSection />
      <AccountSection />
      <AiProviderSection />
      <VoiceSection />
      <UsageSection />
      {!updateFirst && <UpdateSection key="update" />}
    </div>
  );
}
