// Starting Tavolet with the desktop session: the autostart entry the native side writes and removes.
import { invoke } from '../bridge';

export interface AutostartStatus {
  available: boolean;
  enabled: boolean;
}

export const getAutostartStatus = () => invoke<AutostartStatus>('get_autostart_status');
// Answers the state read back after the change.
export const setAutostartEnabled = (enabled: boolean) => invoke<AutostartStatus>('set_autostart_enabled', { enabled });
