// The settings page of the workbench: appearance (applied live), the capture setting, the global shortcuts
// with their recording, the account, the AI provider, voice input, the local models and the local usage summary. Every change
// is saved at once; the page shows what the native side stored.
import { AccountSection } from '../account/AccountSection';
import { AiProviderSection } from '../aiprovider/AiProviderSection';
import { AppearanceSection } from './AppearanceSection';
import { CaptureSection } from './CaptureSection';
import { OcrModelSection } from './ocr/OcrModelSection';
import { ShortcutSection } from './ShortcutSection';
import { TranslationModelSection } from '../translation/TranslationModelSection';
import { UsageSection } from './UsageSection';
import { VoiceSection } from '../voice/VoiceSection';
import './settings.css';

export function SettingsPage() {
  return (
    <div class="settings-page panel-stack">
      <AppearanceSection />
      <CaptureSection />
      <OcrModelSection />
      <TranslationModelSection />
      <ShortcutSection />
      <AccountSection />
      <AiProviderSection />
      <VoiceSection />
      <UsageSection />
    </div>
  );
}
