// The scrolling capture's control window: the progress of the running capture and its stop request.
import { invoke, listen } from '../bridge';

export interface ScrollProgress {
  operationId: string;
  segmentCount: number;
  maximumSegments: number;
  stopping: boolean;
}

export const SCROLL_PROGRESS = 'scroll-capture-progress';

export const getScrollProgress = () => invoke<ScrollProgress | null>('get_scrolling_capture_progress');
// True when the running capture was asked to stop, false when none was running.
export const cancelScrollCapture = (operationId: string | null) =>
  invoke<boolean>('cancel_scrolling_capture', { operationId });
export const onScrollProgress = (handler: (progress: ScrollProgress | null) => void) =>
  listen<ScrollProgress | null>(SCROLL_PROGRESS, handler);
