// The editor's scrolling-capture button: the region goes to the native side, which hides the editor,
// scrolls the window beneath and shows the editor again; the editor then continues with the long image.
import { errorCode } from '../../bridge';
import { takeOverlayFrame } from '../api';
import { isPng } from '../selection';
import { registerEditorFeature, SCROLLING_CAPTURE, type EditorHost } from '../editor/features';
import { captureScrollingRegion } from './api';

async function loadImage(bytes: Uint8Array): Promise<{ image: HTMLImageElement; url: string }> {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'image/png' }));
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch {
    URL.revokeObjectURL(url);
    throw new Error('capture_snapshot_invalid');
  }
  return { image, url };
}

export async function runScrollingCapture(host: EditorHost): Promise<void> {
  host.setBusy(true);
  host.showProblem(null);
  try {
    await captureScrollingRegion(host.sessionId, host.selection);
    const { context, png } = await takeOverlayFrame(host.sessionId);
    if (!isPng(png)) throw new Error('capture_snapshot_invalid');
    const loaded = await loadImage(png);
    host.replaceCapture({ context, ...loaded });
  } catch (error) {
    host.showProblem(error instanceof Error && !('code' in error) ? error.message : errorCode(error));
  } finally {
    host.setBusy(false);
  }
}

registerEditorFeature({ id: SCROLLING_CAPTURE, run: runScrollingCapture });
