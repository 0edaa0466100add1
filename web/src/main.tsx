import { render } from 'preact';
import './styles.css';
import { viewForLabel, windowLabel } from './label';
import { ReminderCard } from './health/ReminderCard';
import { PetView } from './views/PetView';
import { Placeholder } from './views/Placeholder';
import { Workbench } from './workbench/Workbench';
import { applyStoredAppearance } from './settings/useAppearance';
import { whenFirstShown } from './visibility';

const label = windowLabel();
const view = viewForLabel(label);
document.documentElement.dataset.view = view;

if (view === 'workbench') applyStoredAppearance();

const root = document.getElementById('app');
if (root) {
  const page =
    view === 'pet' ? <PetView /> : view === 'workbench' ? <Workbench /> : view === 'health-reminder' ? <ReminderCard /> : <Placeholder view={view} />;
  // The workbench waits hidden from start-up, often all day: its frame and page are built when its window
  // is first shown. The reminder card is built at once, as its window is shown only after the card has
  // answered the first notice.
  if (view === 'workbench') whenFirstShown(() => render(page, root));
  else render(page, root);
}
