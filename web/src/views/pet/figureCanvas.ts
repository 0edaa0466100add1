// The figure's canvas: drawn at its device pixels, again when its skin, pose, blink or size changes, and
// frame by frame only while a pose's transition runs. An idle pet draws nothing: a blink is two drawings,
// and the native side waits for the page to settle after each of its motions.
import { drawFigure } from './drawing';
import type { Pose } from './frame';
import { prefersReducedMotion } from './hooks';
import { POSE_LOOKS, type SkinId } from './looks';
import { PoseTransitions } from './transitions';

// The page's zoom where devicePixelRatio leaves it out. Chromium and Firefox count it in (they are also the
// engines that report an element's device pixels); WebKit leaves it out, and the native side zooms every
// page by the desktop's font scale. There the zoom is the window's width in device-independent pixels over
// the viewport's in CSS pixels, which WebKit keeps unrounded.
function zoomBesideRatio(): number {
  if (typeof ResizeObserverEntry !== 'undefined' && 'devicePixelContentBoxSize' in ResizeObserverEntry.prototype) return 1;
  const zoom = window.visualViewport ? window.outerWidth / window.visualViewport.width : 1;
  return zoom >= 0.25 && zoom <= 8 ? zoom : 1;
}

export class FigureCanvas {
  private readonly ctx: CanvasRenderingContext2D | null;
  private readonly transitions: PoseTransitions;
  private frame = 0;
  private drawn = false;
  private shut = false;
  // The canvas's size in CSS pixels.
  private css = { width: 0, height: 0 };
  private readonly cleanups: (() => void)[] = [];

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private skin: SkinId,
    private pose: Pose,
  ) {
    this.ctx = canvas.getContext('2d');
    this.transitions = new PoseTransitions(POSE_LOOKS[pose]);

    const resized = new ResizeObserver(([entry]) => {
      this.css = { width: entry.contentRect.width, height: entry.contentRect.height };
      this.fit();
      if (!this.drawn) this.draw();
    });
    resized.observe(canvas);
    // Neither a zoom nor a move to a screen of another scale changes the canvas's CSS size.
    const onResize = () => this.fit();
    addEventListener('resize', onResize);
    let resolution: MediaQueryList | null = null;
    const watchResolution = () => {
      resolution?.removeEventListener('change', onResolution);
      resolution = matchMedia(`(resolution: ${devicePixelRatio}dppx)`);
      resolution.addEventListener('change', onResolution);
    };
    const onResolution = () => {
      watchResolution();
      this.fit();
    };
    watchResolution();
    this.cleanups.push(() => {
      resized.disconnect();
      removeEventListener('resize', onResize);
      resolution?.removeEventListener('change', onResolution);
    });

    // The blink is a class on the page's root, set outside the render (see useBlink).
    const root = canvas.closest('.pet');
    if (root) {
      const blinked = new MutationObserver(() => {
        const shut = root.classList.contains('blink');
        if (shut === this.shut) return;
        this.shut = shut;
        // A running transition draws the blink in its next frame; eyes the pose hides blink unseen.
        if (!this.frame && this.transitions.at(performance.now()).openEyes > 0) this.draw();
      });
      blinked.observe(root, { attributes: true, attributeFilter: ['class'] });
      this.cleanups.push(() => blinked.disconnect());
    }
  }

  show(skin: SkinId, pose: Pose) {
    if (skin === this.skin && pose === this.pose) return;
    this.skin = skin;
    if (pose !== this.pose) {
      this.pose = pose;
      this.transitions.to(POSE_LOOKS[pose], performance.now(), !prefersReducedMotion());
    }
    this.draw();
  }

  stop() {
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    for (const cleanup of this.cleanups) cleanup();
  }

  // One canvas pixel for each device pixel the canvas covers: no blur, and no larger store than it shows.
  private fit() {
    const scale = devicePixelRatio * zoomBesideRatio();
    const width = Math.round(this.css.width * scale);
    const height = Math.round(this.css.height * scale);
    if (width === this.canvas.width && height === this.canvas.height) return;
    // Setting the size clears the canvas; it is drawn again before the next paint.
    this.canvas.width = width;
    this.canvas.height = height;
    this.draw();
  }

  // Draws the figure as it is now, and once a frame while a transition runs.
  private draw() {
    if (!this.ctx || this.canvas.width === 0 || this.canvas.height === 0) return;
    const now = performance.now();
    drawFigure(this.ctx, this.skin, this.transitions.at(now), this.shut);
    this.drawn = true;
    if (this.transitions.running(now) && !this.frame) this.frame = requestAnimationFrame(this.nextFrame);
  }

  private nextFrame = () => {
    this.frame = 0;
    this.draw();
  };
}
