// The updater's commands and events, and what the workbench frame keeps of them between pages: whether an
// announced release has not been looked at yet (the dot on the settings tab) and whether a required update
// is enforced.
import { Channel, invoke, listen } from '../bridge';

export type UpdateEnforcement = 'optional' | 'restart' | 'urgent';

export interface UpdateOffer {
  downloadBytes: number | null;
  version: string;
  notes: string;
  enforcement: UpdateEnforcement;
}

export interface UpdateStatus {
  available: boolean;
  checked: boolean;
  currentVersion: string;
  pending: UpdateOffer | null;
  enforced: boolean;
}

export const CHECKED_EVENT = 'updater://checked';
export const NOTICE_EVENT = 'updater://notice';
export const REQUIRED_EVENT = 'updater://required';
export const RELEASED_EVENT = 'updater://released';

export const getUpdateStatus = () => invoke<UpdateStatus>('get_update_status');
export const checkForUpdate = () => invoke<UpdateOffer | null>('check_for_update');

export type InstallProgress =
  | { event: 'downloading'; data: { downloadedBytes: number; totalBytes: number | null } }
  | { event: 'installing' };

// Installs the release the last check found; its progress arrives on a channel of its own. A layered
// update ends the program once the helper is started, so a success may never be answered.
export function installUpdate(onProgress: (message: InstallProgress) => void): Promise<null> {
  const channel = new Channel<unknown>((raw) => {
    try {
      const message = (typeof raw === 'string' ? JSON.parse(raw) : raw) as InstallProgress;
      if (message?.event === 'installing') onProgress({ event: 'installing' });
      else if (
        message?.event === 'downloading' &&
        typeof message.data?.downloadedBytes === 'number' &&
        (typeof message.data.totalBytes === 'number' || message.data.totalBytes === null)
      )
        onProgress(message);
    } catch {
      // A message of another shape is not progress.
    }
  });
  return invoke<null>('install_update', { onProgress: channel }).finally(() => channel.close());
}

export const onChecked = (handler: (status: UpdateStatus) => void) => listen<UpdateStatus>(CHECKED_EVENT, handler);
export const onNotice = (handler: (offer: UpdateOffer) => void) => listen<UpdateOffer>(NOTICE_EVENT, handler);
export const onRequired = (handler: (offer: UpdateOffer) => void) => listen<UpdateOffer>(REQUIRED_EVENT, handler);
export const onReleased = (handler: () => void) => listen(RELEASED_EVENT, handler);

// The frame's view of the updater, shared by the frame (its tab dot, its close control) and the section
// (a check that answers nothing ends the enforcement there too).
type Listener = () => void;
const listeners = new Set<Listener>();
const frame = { unseenNotice: false, enforced: false };
const changed = () => listeners.forEach((l) => l());

export function updaterFrame(): Readonly<typeof frame> {
  return frame;
}
export function onUpdaterFrame(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
export function setUpdateEnforced(enforced: boolean): void {
  if (frame.enforced === enforced) return;
  frame.enforced = enforced;
  changed();
}
export function markNoticeSeen(): void {
  if (!frame.unseenNotice) return;
  frame.unseenNotice = false;
  changed();
}
listen<UpdateOffer>(NOTICE_EVENT, () => {
  frame.unseenNotice = true;
  changed();
});
listen(RELEASED_EVENT, () => setUpdateEnforced(false));
listen<UpdateStatus>(CHECKED_EVENT, (status) => {
  if (status && typeof status === 'object' && !status.enforced) setUpdateEnforced(false);
});
