import { render } from 'preact';
import './styles.css';
import { viewForLabel, windowLabel } from './label';
import { PetView } from './views/PetView';
import { Placeholder } from './views/Placeholder';

const label = windowLabel();
const view = viewForLabel(label);
document.documentElement.dataset.view = view;

const root = document.getElementById('app');
if (root) render(view === 'pet' ? <PetView /> : <Placeholder view={view} />, root);
