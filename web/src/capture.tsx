import { render } from 'preact';
import './styles.css';
import { CaptureOverlay } from './capture/CaptureOverlay';
import './capture/editor/installed';
// Other parts' editor features (they plug in through the editor's features.ts).
import './translation/TranslateFeature';
import './translation/TextTranslation';
import { viewForLabel, windowLabel } from './label';
import { Placeholder } from './views/Placeholder';
import { followWindowTheme } from './shell/theme';

// The page of the capture overlay and pool windows.
const label = windowLabel();
const view = viewForLabel(label);
document.documentElement.dataset.view = view;
followWindowTheme();

const root = document.getElementById('app');
if (root) render(view === 'capture' ? <CaptureOverlay label={label} /> : <Placeholder view={view} />, root);
