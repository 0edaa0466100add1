// The workbench frame's commands and events: which page is presented, and the window's own controls.
import { invoke, listen } from '../bridge';
import { UPDATE_REQUIRED_EVENT } from '../wake';
import type { WorkbenchPage } from './pages';

// Page answers and notices are checked by `acceptNotice` before they are applied.
export const getPage = () => invoke<unknown>('get_workbench_page');
export const switchPage = (page: WorkbenchPage) => invoke<unknown>('switch_workbench_page', { page });
export const minimize = () => invoke<null>('minimize_workbench');
export const toggleMaximize = () => invoke<null>('toggle_workbench_maximize');
export const close = () => invoke<null>('close_workbench');
// Ends the program: the header's own exit, and the close control while a required update is enforced.
export const exitApp = () => invoke<null>('exit_app');
// Brings back a pet that "隐藏桌宠" hid (and puts a shown one back in its place).
export const showPet = () => invoke<null>('show_pet_window_command');
// "隐藏桌宠": hides the workbench and then the pet, until "显示桌宠" or the next launch brings it back.
export const hidePet = () => invoke<null>('hide_pet');
// A capture with the user's choice of how to pick and what follows (the header's button: a region, edited).
export type CaptureMode = 'auto' | 'region' | 'window' | 'screen';
export type AfterCapture = 'edit' | 'copy' | 'save' | 'ocr' | 'ask_ai';
export const startCapture = (mode: CaptureMode, afterCapture: AfterCapture) =>
  invoke<null>('start_capture', { mode, afterCapture });
// Another page asks the workbench to present one of the pages (quick AI's way to the AI provider settings).
export const present = (page: WorkbenchPage) => switchPage(page);

export const onPage = (handler: (notice: unknown) => void) => listen<unknown>('workbench://page', handler);
export const onHidden = (handler: () => void) => listen('workbench://hidden', handler);
// The frame is built only when the window is first shown; a required update announced before that is
// kept, so that the frame starts in that state.
let updateRequired = false;
listen(UPDATE_REQUIRED_EVENT, () => {
  updateRequired = true;
});
export const onUpdateRequired = (handler: () => void) => {
  if (updateRequired) handler();
  return listen(UPDATE_REQUIRED_EVENT, handler);
};
