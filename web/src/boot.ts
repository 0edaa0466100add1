// The entry of every window's page but the capture overlay's: it loads the page's code at once, or, for a
// window that waits hidden, when the window is first needed (see wake.ts).
import { viewForLabel, windowLabel } from './label';
import { loadWhenNeeded } from './wake';

loadWhenNeeded(viewForLabel(windowLabel()), () => import('./main'));
