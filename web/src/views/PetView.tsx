// The pet window: the figure where the surface places it, its poses (hover, held, blink), the dock handle,
// the hover menu, and the acknowledgements of each motion the native side runs.
import { useRef } from 'preact/hooks';
import { usePetPointer } from './pet/usePetPointer';
import { usePetSettings } from './pet/usePetSettings';
import { useMotionAcks, usePetSurface, useRendererRecovery } from './pet/usePetSurface';
import { useBlink, useProblem, useReducedMotion } from './pet/hooks';
import { useAudioDrop } from './pet/useAudioDrop';
import { petFrame } from './pet/frame';
import { DockHandle, HoverMenu, MENU_ITEMS, Stage } from './pet/parts';
import { menuButtonCentres } from './pet/surface';
import './pet.css';

export function PetView() {
  const problem = useProblem();
  const reduced = useReducedMotion();
  // First the settings, then the surface: the order of the first reads.
  const { skin, clickMode, doubleClickMs } = usePetSettings(problem.show);
  const { surface: s, current, accept, placed } = usePetSurface();
  useRendererRecovery();
  useAudioDrop(problem.say);
  const pointer = usePetPointer({ current, accept, fail: problem.flash, clickMode, doubleClickMs });
  const animating = useMotionAcks(s, accept, problem.flash, reduced);
  const root = useRef<HTMLDivElement>(null);
  useBlink(reduced, root, pointer.hover || animating);

  // Geometry of this frame, in the window's logical pixels.
  const frame = petFrame({
    surface: s,
    animating,
    reducedMotion: reduced.current,
    hover: pointer.hover,
    held: pointer.held,
    viewport: { width: innerWidth, height: innerHeight },
  });
  const layout = s?.layout ?? null;
  const motion = frame.motion;
  const centres = s ? menuButtonCentres(s.side, s.below, frame.petWidth, frame.petHeight, MENU_ITEMS.length) : [];

  return (
    <div
      ref={root}
      class="pet"
      data-double-click-ms={doubleClickMs ?? undefined}
      data-problem={problem.problem ?? undefined}
      data-said={problem.said ?? undefined}
      data-mode={s?.mode ?? 'normal'}
      data-motion={motion ? `${motion.kind}:${motion.phase}` : undefined}
      data-revision={s?.revision}
      data-skin={skin}
      data-click-mode={clickMode}
      {...pointer.area}
    >
      <Stage
        frame={frame}
        skin={skin}
        visible={placed || s !== null}
        problem={problem.problem}
        said={problem.said}
        handlers={pointer.figure}
        onContextMenu={pointer.onContextMenu}
      />
      {s && layout && frame.showHandle && (
        <DockHandle
          layout={layout}
          side={s.side}
          skin={skin}
          hidden={frame.docking && !animating}
          duration={frame.duration}
          handlers={pointer.handle}
          onContextMenu={pointer.onContextMenu}
        />
      )}
      {s && layout && s.mode === 'menu' && <HoverMenu frame={frame} centres={centres} onAction={pointer.menuAction} />}
    </div>
  );
}
