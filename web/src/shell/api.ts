// The shell's calls that the pages make as well as the workbench frame: which page the workbench presents,
// and the start of a capture. They sit below every page, so that a page asks for another page without
// importing the workbench that shows it.
import { invoke, listen } from '../bridge';
import type { WorkbenchPage } from './pages';

// Page answers and notices are checked by `acceptNotice` before they are applied.
export const getPage = () => invoke<unknown>('get_workbench_page');
export const switchPage = (page: WorkbenchPage) => invoke<unknown>('switch_workbench_page', { page });
export const onPage = (handler: (notice: unknown) => void) => listen<unknown>('workbench://page', handler);
export const onHidden = (handler: () => void) => listen('workbench://hidden', handler);
// Another page asks the workbench to present one of the pages (quick AI's way to the AI provider settings).
export const present = (page: WorkbenchPage) => switchPage(page);

// A capture with the user's choice of how to pick and what follows (the header's button: a region, edited).
export type CaptureMode = 'auto' | 'region' | 'window' | 'screen';
export type AfterCapture = 'edit' | 'copy' | 'save' | 'ocr' | 'ask_ai';
export const startCapture = (mode: CaptureMode, afterCapture: AfterCapture) =>
  invoke<null>('start_capture', { mode, afterCapture });
