// The editor's view of a long (scrolling) capture: the stitched picture is far taller than the window the
// native side gives it, so it is shown fitted to the window's width (never enlarged past one image pixel
// per device pixel) in a pane that scrolls vertically, under a header that holds the toolbar and stays put.
// The marks' canvas keeps the picture's full resolution; only its CSS size shrinks, so pointer positions
// map back to the picture's own pixels through the canvas's on-screen box.
import type { ComponentChildren, RefObject } from 'preact';
import { useEffect } from 'preact/hooks';
import './long.css';

export function LongCaptureLayout({
  width,
  height,
  scale,
  toolbar,
  size,
  panel,
  problem,
  scroller,
  children,
}: {
  // The picture's size in physical pixels, and the monitor's device pixels per CSS pixel.
  width: number;
  height: number;
  scale: number;
  toolbar: ComponentChildren;
  size: ComponentChildren;
  panel: ComponentChildren;
  problem: ComponentChildren;
  scroller: RefObject<HTMLDivElement>;
  // The canvas and whatever floats on the picture (the text being typed), in the picture's CSS box.
  children: ComponentChildren;
}) {
  // The pane takes the keyboard's scrolling keys (arrows, Page Up/Down, Home/End) from the start.
  useEffect(() => scroller.current?.focus({ preventScroll: true }), []);
  // The wheel scrolls the picture over the header too; the pane scrolls by itself, a panel keeps its own.
  const onWheel = (event: WheelEvent) => {
    const pane = scroller.current;
    const target = event.target as Element;
    if (!pane || pane.contains(target) || target.closest?.('.capture-editor-panel') || event.ctrlKey) return;
    const unit = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? pane.clientHeight : 1;
    pane.scrollBy({ top: event.deltaY * unit });
  };
  return (
    <div class="capture-root capture-editing capture-long" onContextMenu={(event) => event.preventDefault()} onWheel={onWheel}>
      <div class="capture-long-head">
        {toolbar}
        <div class="capture-long-size">{size}</div>
      </div>
      <div class="capture-long-scroller" ref={scroller} tabIndex={-1} data-testid="capture-long-scroller">
        <div
          class="capture-long-picture"
          style={{ width: `min(${width / scale}px, 100%)`, aspectRatio: `${width} / ${height}` }}
        >
          {children}
        </div>
      </div>
      {panel}
      {problem}
    </div>
  );
}
