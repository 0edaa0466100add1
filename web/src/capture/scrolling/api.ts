// The scrolling (long) capture as the editor starts it: the native side scrolls the window under the
// region, stitches what it grabbed, and the session's capture becomes the long image.
import { invoke } from '../../bridge';
import type { PhysicalRect } from '../api';

export interface ScrollCaptureResult {
  width: number;
  height: number;
  segmentCount: number;
  truncated: boolean;
  stopped: boolean;
  completionReason: 'bottom' | 'stopped' | 'limit_or_overlap';
  previewWidth: number;
  previewHeight: number;
}

export const captureScrollingRegion = (sessionId: string, crop: PhysicalRect) =>
  invoke<ScrollCaptureResult>('capture_scrolling_region', { sessionId, crop });
