// The editor's scrolling-capture button: the region goes to the native side, which hides the editor,
// scrolls the window beneath and shows the editor again; the editor then continues with the long image.
import { errorCode } from '../../bridge';
import { takeOverlayFrame } from '../api';
import { isPng } from '../selection';
import { decodeFrame } from '../frame';
import { registerEditorFeature, SCROLLING_CAPTURE, type EditorHost } from '../editor/features';
import { captureScrollingRegion } from './api';

export async function runScrollingCapture(host: EditorHost): Promise<void> {
  host.setBusy(true);
  host.showProblem(null);
  try {
    const result = await captureScrollingRegion(host.sessionId, host.selection);
    const { context, png } = await takeOverlayFrame(host.sessionId);
    if (!isPng(png)) throw new Error('capture_snapshot_invalid');
    const image = await decodeFrame(png);
    // A run that ended before the content did (a step it could not line up, or a limit) keeps what it
    // stitched, and the user is told that the picture stops there.
    const notice = result?.completionReason === 'limit_or_overlap' ? 'scroll_capture_incomplete' : undefined;
    host.replaceCapture({ context, image, notice });
  } catch (error) {
    host.showProblem(error instanceof Error && !('code' in error) ? error.message : errorCode(error));
  } finally {
    host.setBusy(false);
  }
}

registerEditorFeature({ id: SCROLLING_CAPTURE, run: runScrollingCapture });
