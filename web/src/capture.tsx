import { render } from 'preact';
import './styles.css';
import { viewForLabel, windowLabel } from './label';
import { Placeholder } from './views/Placeholder';

// The page of the capture overlay and pool windows.
const view = viewForLabel(windowLabel());
document.documentElement.dataset.view = view;

const root = document.getElementById('app');
if (root) render(<Placeholder view={view} />, root);
