import { render } from 'preact';
import './styles.css';
import { viewForLabel, windowLabel } from './label';
import { ReminderCard } from './health/ReminderCard';
import { PetView } from './views/PetView';
import { Placeholder } from './views/Placeholder';
import { VoiceOverlay } from './dictation/Overlay';
import { Workbench } from './workbench/Workbench';
import { applyStoredAppearance } from './settings/useAppearance';

const label = windowLabel();
const view = viewForLabel(label);
document.documentElement.dataset.view = view;

if (view === 'workbench') applyStoredAppearance();

const root = document.getElementById('app');
if (root) {
  const page =
    view === 'pet' ? <PetView /> : view === 'workbench' ? <Workbench /> : view === 'health-reminder' ? <ReminderCard /> : view === 'voice-overlay' ? <VoiceOverlay /> : <Placeholder view={view} />;
  render(page, root);
}
