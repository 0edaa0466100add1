// The pinned image ("pin-..." windows): the capture at its size in a frameless window. Dragging the image
// moves the window, the eight edges and corners resize it through the window manager, the wheel zooms the
// image inside it, and the close button (or Escape) closes it. A page that cannot show its image closes its
// window itself.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode, logFailure, startDragging, startResizeDragging, type ResizeEdge } from '../bridge';
import { IconButton } from '../ui';
import { closePinnedImage, getPinnedImage, reportPinnedImageReady } from './api';
import { isPng } from './selection';
import './pin.css';

const EDGES: ResizeEdge[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
const MIN_ZOOM = 0.2;
const MAX_ZOOM = 5;

export function PinnedImage() {
  const [url, setUrl] = useState<string | null>(null);
  const [zoom, setZoom] = useState(1);
  const [zoomShown, setZoomShown] = useState(false);
  const hideZoom = useRef<ReturnType<typeof setTimeout> | null>(null);

  const close = () => {
    closePinnedImage().catch(logFailure('closing the pinned image'));
  };

  useEffect(() => {
    let made: string | null = null;
    let cancelled = false;
    (async () => {
      try {
        const bytes = await getPinnedImage();
        if (!(bytes instanceof Uint8Array) || !isPng(bytes)) throw new Error('invalid_pin_png');
        made = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'image/png' }));
        const image = new Image();
        image.src = made;
        await image.decode();
        if (cancelled) return;
        setUrl(made);
        await reportPinnedImageReady();
      } catch (error) {
        console.warn(`tavolet: pinned image failed: ${error instanceof Error && !('code' in error) ? error.message : errorCode(error)}`);
        if (!cancelled) close();
      }
    })();
    return () => {
      cancelled = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
      } else if (event.key === '0' && (event.ctrlKey || event.metaKey)) {
        setZoom(1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const onWheel = (event: WheelEvent) => {
    event.preventDefault();
    const factor = event.deltaY < 0 ? 1.1 : 1 / 1.1;
    setZoom((z) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Math.round(z * factor * 100) / 100)));
    setZoomShown(true);
    if (hideZoom.current) clearTimeout(hideZoom.current);
    hideZoom.current = setTimeout(() => setZoomShown(false), 900);
  };

  const onDrag = (event: PointerEvent) => {
    if (event.button !== 0) return;
    startDragging().catch(logFailure('moving the pinned image'));
  };

  if (!url) return <div class="pin-root pin-waiting" />;
  return (
    <div class="pin-root" onWheel={onWheel} onContextMenu={(event) => event.preventDefault()}>
      <div class="pin-frame" onPointerDown={onDrag} onDblClick={() => setZoom(1)}>
        <img class="pin-image" src={url} alt="贴图" draggable={false} style={{ transform: `scale(${zoom})` }} />
      </div>
      {EDGES.map((edge) => (
        <span
          key={edge}
          class={`pin-edge pin-edge-${edge}`}
          data-edge={edge}
          onPointerDown={(event) => {
            if (event.button !== 0) return;
            event.stopPropagation();
            startResizeDragging(edge).catch(logFailure('resizing the pinned image'));
          }}
        />
      ))}
      <div class="pin-close">
        <IconButton label="关闭贴图 (Esc)" tone="danger" onClick={close}>
          <path d="M6 6l8 8M14 6l-8 8" />
        </IconButton>
      </div>
      {zoomShown && <div class="pin-zoom">{Math.round(zoom * 100)}%</div>}
    </div>
  );
}
