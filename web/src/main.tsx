import { render, type ComponentChild } from 'preact';
import './styles.css';
import { viewForLabel, windowLabel, type View } from './label';
import { logFailure } from './bridge';
import { applyStoredAppearance } from './settings/useAppearance';
import { followWindowTheme } from './shell/theme';
import { builtWhenFirstShown, whenFirstShown } from './visibility';
// Loaded with every page: it keeps what the workbench must know before its frame is first built.
import './workbench/api';

const label = windowLabel();
const view = viewForLabel(label);
document.documentElement.dataset.view = view;

// The workbench reads its whole appearance; every other window is handed the theme.
if (view === 'workbench') applyStoredAppearance();
else followWindowTheme();

// Each view's code is a chunk of its own: the seven windows share one web process, and each loads only
// what it shows.
async function load(shown: View): Promise<ComponentChild> {
  switch (shown) {
    case 'pet': {
      const { PetView } = await import('./views/PetView');
      return <PetView />;
    }
    case 'workbench': {
      const { Workbench } = await import('./workbench/Workbench');
      return <Workbench />;
    }
    case 'health-reminder': {
      const { ReminderCard } = await import('./health/ReminderCard');
      return <ReminderCard />;
    }
    case 'voice-overlay': {
      const { VoiceOverlay } = await import('./dictation/Overlay');
      return <VoiceOverlay />;
    }
    case 'pin': {
      const { PinnedImage } = await import('./capture/PinnedImage');
      return <PinnedImage />;
    }
    case 'capture-result': {
      const { ResultToast } = await import('./capture/ResultToast');
      return <ResultToast />;
    }
    case 'conversion-donut': {
      const { DonutPage } = await import('./conversion/donut/DonutPage');
      return <DonutPage />;
    }
    case 'scroll-control': {
      const { ScrollControl } = await import('./scroll-control/ScrollControl');
      return <ScrollControl />;
    }
    default: {
      const { Placeholder } = await import('./views/Placeholder');
      return <Placeholder view={shown} />;
    }
  }
}

const root = document.getElementById('app');
if (root) {
  const build = () => load(view).then((page) => render(page, root), logFailure('loading the page of this window'));
  if (builtWhenFirstShown(view)) whenFirstShown(build);
  else build();
}
