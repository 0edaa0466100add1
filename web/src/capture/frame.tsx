// The frozen frame in the overlay page. Each set-up decodes its PNG into a bitmap of its own, closed when the
// session lets it go: an image or a canvas dropped by the page is freed only by a later garbage collection,
// which an idle page hardly runs, so every capture used to leave a frame or two (33 MB each at 4K) behind.
// Every capture draws into the one canvas of the page, which keeps its buffer from one capture to the next
// instead of faulting in and clearing a fresh one on the way to the first paint.
import { useLayoutEffect, useRef } from 'preact/hooks';

export type FrameImage = ImageBitmap;

// The PNG bytes decoded ("capture_snapshot_invalid" when they are not a picture). The engine's own decode
// of an image is the quickest here: a bitmap made from the bytes directly took half as long again, and
// reading the native side's one form of frame in the page (the engine's DecompressionStream for the
// deflate, one pass a row for the filter and the alpha) took longer still at 4K, 130-160 ms to the pixels
// (about 90 of them in the inflate) and 60-80 more for a bitmap of them, against 90-130 ms for this decode
// and 10-15 for its bitmap. The bitmap's copy of the image is taken and the image let go at once, so that
// no decoded copy waits for a collection.
export async function decodeFrame(png: Uint8Array): Promise<FrameImage> {
  const url = URL.createObjectURL(new Blob([png as BlobPart], { type: 'image/png' }));
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
    return await createImageBitmap(image);
  } catch {
    throw new Error('capture_snapshot_invalid');
  } finally {
    URL.revokeObjectURL(url);
    image.removeAttribute('src');
  }
}

// A key of each decoded frame, for views that start afresh with a new picture.
const keys = new WeakMap<FrameImage, number>();
let nextKey = 0;
export function frameKey(image: FrameImage): number {
  let key = keys.get(image);
  if (key === undefined) keys.set(image, (key = ++nextKey));
  return key;
}

let shared: HTMLCanvasElement | null = null;

// Captures in a row share the canvas's buffer (the first draw into a fresh one took 70-75 ms at 4K, into a
// kept one 5-10); once no capture has drawn for this long, its pixels go back (8 MB a 1080p monitor, 33 MB
// at 4K, which a pooled page would otherwise hold until the next capture, however far off).
const FRAME_CANVAS_IDLE_MS = 20_000;
let idle: ReturnType<typeof setTimeout> | undefined;

function releaseWhenIdle(): void {
  clearTimeout(idle);
  idle = setTimeout(() => {
    idle = undefined;
    if (shared && !shared.isConnected) shared.width = shared.height = 0;
  }, FRAME_CANVAS_IDLE_MS);
}

// The page's frame canvas at this size; its buffer is made again only when the size changes.
function frameCanvas(width: number, height: number): HTMLCanvasElement {
  clearTimeout(idle);
  idle = undefined;
  shared ??= document.createElement('canvas');
  shared.className = 'capture-frame';
  if (shared.width !== width) shared.width = width;
  if (shared.height !== height) shared.height = height;
  return shared;
}

// The frame at one canvas pixel per physical pixel, laid over the monitor's CSS size. It is drawn as the
// view is committed, before the page next paints, and `onDrawn` follows at once: an <img> of a full-screen
// picture may be painted before its pixels are (the engine decodes large images for drawing apart from the
// page's paint), which put a black screen up for the first frames.
export function FrozenFrame({
  image,
  width,
  height,
  onDrawn,
}: {
  image: FrameImage;
  width: number;
  height: number;
  onDrawn?: () => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const place = host.current;
    if (!place) return;
    const canvas = frameCanvas(image.width, image.height);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    place.appendChild(canvas);
    canvas.getContext('2d', { alpha: false })?.drawImage(image, 0, 0);
    onDrawn?.();
    return () => {
      // The next view may have taken the canvas already.
      if (canvas.parentNode === place) place.removeChild(canvas);
      releaseWhenIdle();
    };
  }, [image, width, height, onDrawn]);
  return <div ref={host} style={{ display: 'contents' }} />;
}
