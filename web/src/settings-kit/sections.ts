// A section of the settings page that another page sends the user to (quick AI without a service sends
// them to the AI provider): the request is kept until that section has its content, which it then brings
// into view with the focus on its first control.
import { useEffect, useState, type MutableRef } from 'preact/hooks';

export type SettingsSection = 'ai-provider' | 'voice';

let requested: SettingsSection | null = null;
// Sections already on screen hear of a new request too (the settings page shown when the dictation bar
// sends the user to the voice settings).
const listeners = new Set<() => void>();

export function requestSettingsSection(section: SettingsSection): void {
  requested = section;
  listeners.forEach((listener) => listener());
}

export function isSettingsSection(value: unknown): value is SettingsSection {
  return value === 'ai-provider' || value === 'voice';
}

export function useRequestedSection(section: SettingsSection, ready: boolean, ref: MutableRef<HTMLElement | null>): void {
  const [asked, setAsked] = useState(0);
  useEffect(() => {
    const listener = () => setAsked((n) => n + 1);
    listeners.add(listener);
    return () => void listeners.delete(listener);
  }, []);
  useEffect(() => {
    if (!ready || requested !== section || !ref.current) return;
    requested = null;
    ref.current.scrollIntoView?.({ block: 'start' });
    ref.current.querySelector<HTMLElement>('button, input, textarea')?.focus({ preventScroll: true });
  }, [ready, asked]);
}
