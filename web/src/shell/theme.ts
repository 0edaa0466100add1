// The theme of the windows beside the workbench (the pet, the reminder card, the dictation bar, the capture's
// windows...). They may not read the workbench appearance, which is the settings page's: the native side
// hands each page the chosen theme instead, at load through the window query "theme" and at every change
// through "theme-changed", so a window already open turns dark the moment the user picks 深色.
import { logFailure, onWindowThemeChanged, readWindowTheme } from '../bridge';

// The theme as the workbench appearance stores it.
export type Theme = 'light' | 'dark' | 'system';

const isTheme = (value: unknown): value is Theme => value === 'light' || value === 'dark' || value === 'system';

// What the root element's data-theme becomes: "system" follows the desktop's light or dark preference.
export function shownTheme(theme: Theme, prefersDark: boolean): 'light' | 'dark' {
  if (theme === 'system') return prefersDark ? 'dark' : 'light';
  return theme;
}

export function followWindowTheme(root: HTMLElement = document.documentElement): () => void {
  const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  let chosen: Theme = 'light';
  // A change announced while the load's query was on its way is newer than the query's answer.
  let announced = false;
  const show = () => {
    root.dataset.theme = shownTheme(chosen, media?.matches ?? false);
  };
  const take = (theme: unknown) => {
    if (!isTheme(theme)) return;
    chosen = theme;
    show();
  };
  const stopListening = onWindowThemeChanged((theme) => {
    announced = true;
    take(theme);
  });
  media?.addEventListener('change', show);
  show();
  readWindowTheme()
    .then((theme) => {
      if (!announced) take(theme);
    })
    .catch(logFailure('reading the theme of the window'));
  return () => {
    stopListening();
    media?.removeEventListener('change', show);
  };
}
