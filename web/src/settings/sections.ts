// A section of the settings page that another page sends the user to (quick AI without a service sends
// them to the AI provider): the request is kept until that section has its content, which it then brings
// into view with the focus on its first control.
import { useEffect, type MutableRef } from 'preact/hooks';

export type SettingsSection = 'ai-provider';

let requested: SettingsSection | null = null;

export function requestSettingsSection(section: SettingsSection): void {
  requested = section;
}

export function useRequestedSection(section: SettingsSection, ready: boolean, ref: MutableRef<HTMLElement | null>): void {
  useEffect(() => {
    if (!ready || requested !== section || !ref.current) return;
    requested = null;
    ref.current.scrollIntoView?.({ block: 'start' });
    ref.current.querySelector<HTMLElement>('button, input, textarea')?.focus({ preventScroll: true });
  }, [ready]);
}
