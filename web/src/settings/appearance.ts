import './appearance.css';

// The workbench appearance as the native side stores it, and its application to the page: everything goes
// through custom properties and data attributes on the root element, so every page of the workbench follows.

import type { Theme } from '../shell/theme';

export type { Theme };
export type CornerStyle = 'soft' | 'medium' | 'large';

export interface WorkbenchAppearance {
  theme: Theme;
  opacity: number; // percent, 50 to 100
  scale: number; // percent, 75 to 150 in steps of 5
  cornerStyle: CornerStyle;
  reduceMotion: boolean;
}

export const DEFAULT_APPEARANCE: WorkbenchAppearance = {
  theme: 'light',
  opacity: 100,
  scale: 100,
  cornerStyle: 'soft',
  reduceMotion: false,
};

export const CORNER_RADII: Record<CornerStyle, number> = { soft: 16, medium: 20, large: 26 };

export const THEME_OPTIONS: ReadonlyArray<{ value: Theme; label: string }> = [
  { value: 'light', label: '浅色' },
  { value: 'dark', label: '深色' },
  { value: 'system', label: '跟随系统' },
];

export const CORNER_OPTIONS: ReadonlyArray<{ value: CornerStyle; label: string }> = [
  { value: 'soft', label: '柔和' },
  { value: 'medium', label: '适中' },
  { value: 'large', label: '圆润' },
];

export interface AppearanceTarget {
  dataset: DOMStringMap;
  style: { setProperty(name: string, value: string): void };
}

// What the root element carries for an appearance; `prefersDark` decides the "system" theme.
export function appearanceProperties(appearance: WorkbenchAppearance, prefersDark: boolean) {
  const theme = appearance.theme === 'system' ? (prefersDark ? 'dark' : 'light') : appearance.theme;
  const scale = appearance.scale / 100;
  return {
    theme,
    reduceMotion: appearance.reduceMotion ? 'true' : 'false',
    // From 125 on, eight tab labels no longer fit beside each other in the workbench's width.
    compactTabs: appearance.scale >= 125 ? 'true' : 'false',
    properties: {
      '--workbench-opacity': String(appearance.opacity / 100),
      '--workbench-scale': String(scale),
      // Text keeps the size of scale 100 when the rest shrinks.
      '--text-compensation': String(Math.max(1, 1 / scale)),
      '--radius': `${CORNER_RADII[appearance.cornerStyle] ?? CORNER_RADII.soft}px`,
    } as Record<string, string>,
  };
}

export function applyAppearance(
  appearance: WorkbenchAppearance,
  target: AppearanceTarget = document.documentElement,
  prefersDark: boolean = typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches,
): void {
  const applied = appearanceProperties(appearance, prefersDark);
  target.dataset.theme = applied.theme;
  target.dataset.reduceMotion = applied.reduceMotion;
  target.dataset.compactTabs = applied.compactTabs;
  for (const [name, value] of Object.entries(applied.properties)) target.style.setProperty(name, value);
}
