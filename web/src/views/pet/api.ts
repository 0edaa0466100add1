// The pet window's commands and events. Surface answers are checked with `isSnapshot` before they are used,
// settings answers with their own guards: the page never trusts a shape it did not check.
import { errorCode, invoke, listen, startDragging } from '../../bridge';

export type ClickMode = 'quick_single' | 'double_click';
export type MotionPhaseAck = 'prepare' | 'animate';

export const isClickMode = (value: unknown): value is ClickMode => value === 'quick_single' || value === 'double_click';

// A first read that reports its answer on the console ("tavolet:round-trip:<command>:<answer>", or
// "tavolet:round-trip-failed:<command>:<code>"): the smoke test of the real program reads these lines to
// see that the page reached the native side and what it got.
function reported<T>(command: string): Promise<T> {
  return invoke<T>(command).then(
    (value) => {
      console.info(`tavolet:round-trip:${command}:${JSON.stringify(value)}`);
      return value;
    },
    (error: unknown) => {
      console.info(`tavolet:round-trip-failed:${command}:${errorCode(error)}`);
      throw error;
    },
  );
}

export const getDoubleClickInterval = () => reported<number>('get_pet_double_click_interval_ms');
export const getSkinSetting = () => invoke<unknown>('get_pet_skin_setting');
export const getClickModeSetting = () => reported<unknown>('get_pet_click_mode_setting');

// The appearance settings as the settings page changes them; each answers the value now in force.
export type SizePreset = 'small' | 'standard' | 'large';
export const isSizePreset = (value: unknown): value is SizePreset => value === 'small' || value === 'standard' || value === 'large';
export const getSizeSetting = () => invoke<unknown>('get_pet_size_setting');
export const setSizeSetting = (preset: SizePreset) => invoke<unknown>('set_pet_size_setting', { preset });
export const setSkinSetting = (skinId: string) => invoke<unknown>('set_pet_skin_setting', { skinId });
export const setClickModeSetting = (mode: ClickMode) => invoke<unknown>('set_pet_click_mode_setting', { mode });

export const getSurface = () => invoke<unknown>('get_pet_surface');
export const setHoverMenu = (open: boolean, animate: boolean) => invoke<unknown>('set_pet_hover_menu', { open, animate });
export const advanceTransition = (revision: number, phase: MotionPhaseAck) =>
  invoke<unknown>('advance_pet_surface_transition', { revision, phase });
export const reveal = () => invoke<unknown>('reveal_pet');

export type RecoveryReason = 'surface_initialization_failed' | 'renderer_script_failed';
// Asks the native side for a fresh page.
export const recoverRenderer = (reason: RecoveryReason) => invoke<null>('recover_pet_renderer', { reason });

export const toggleLauncher = () => invoke<null>('toggle_launcher');
export const openQuickAi = () => invoke<null>('open_quick_ai');
export const startCapture = () => invoke<null>('start_capture');
export const openSettings = () => invoke<null>('open_settings');
export const openRecorder = () => invoke<null>('open_recorder');
export const openHealth = () => invoke<null>('open_health');
export const showContextMenu = () => invoke<null>('show_pet_context_menu');
// The window manager moves the window from here on; the native side watches where it is dropped.
export const startWindowDrag = startDragging;

export const onSurfaceChanged = (handler: (value: unknown) => void) => listen<unknown>('pet-surface://changed', handler);
export const onSkinChanged = (handler: (value: unknown) => void) => listen<unknown>('pet-skin-changed', handler);
export const onClickModeChanged = (handler: (value: unknown) => void) => listen<unknown>('pet-click-mode-changed', handler);
