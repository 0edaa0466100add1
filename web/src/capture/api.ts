// The capture overlay's commands and events: the overlay protocol (context, frame, readiness), the
// completion of a selection, the cancel, and the pooled window's reports to its pool.
import { invoke, invokeBytes, invokeRaw, listen } from '../bridge';
import { CAPTURE_RESULT_EVENT } from '../wake';

export interface PhysicalRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type CapturePhase = 'preparing' | 'selecting' | 'editing' | 'scrolling' | 'exporting';
export type CaptureMode = 'auto' | 'region' | 'window' | 'screen';

export interface OverlayMonitor {
  monitorId: string;
  physicalX: number;
  physicalY: number;
  physicalWidth: number;
  physicalHeight: number;
  scaleFactor: number;
}

export interface OverlayContext {
  sessionId: string;
  monitor: OverlayMonitor;
  overlayLabel: string;
  phase: CapturePhase;
  initialSelection: PhysicalRect | null;
  editorPhysicalWidth: number;
  editorPhysicalHeight: number;
  windowCandidates: PhysicalRect[];
  mode: CaptureMode;
  afterCapture: string;
}

export interface LogicalRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const SESSION_START = 'capture://session-start';
export const SESSION_RESET = 'capture://session-reset';

// What an overlay shows: its context and its frame's PNG file.
export interface OverlayFrame {
  context: OverlayContext;
  png: Uint8Array;
}

// The frame the overlay shows, the PNG file itself as the raw answer.
export const getCaptureSnapshot = async (sessionId: string): Promise<Uint8Array> => {
  const bytes = await invokeBytes('get_capture_snapshot', { sessionId });
  if (!(bytes instanceof Uint8Array)) throw new Error('capture_snapshot_invalid');
  return bytes;
};
// The overlay's context, checked to be an object naming its session ("capture_snapshot_invalid" otherwise). A
// pooled page names the session it was given and the call waits while that session is prepared; a window made
// for one session asks without an id.
export async function readOverlayContext(sessionId?: string): Promise<OverlayContext> {
  const context: unknown = await invoke<OverlayContext>(
    'get_capture_overlay_context',
    sessionId === undefined ? {} : { sessionId },
  );
  if (typeof context !== 'object' || context === null || typeof (context as OverlayContext).sessionId !== 'string')
    throw new Error('capture_snapshot_invalid');
  return context as OverlayContext;
}
// The context, then the frame of the session it names; the PNG is checked by the caller.
export async function takeOverlayFrame(sessionId?: string): Promise<OverlayFrame> {
  const context = await readOverlayContext(sessionId);
  return { context, png: await getCaptureSnapshot(context.sessionId) };
}
export const reportOverlayReady = (sessionId: string) => invoke<null>('capture_overlay_ready', { sessionId });
export const completeCapture = (sessionId: string, monitorId: string, rect: LogicalRect, devicePixelRatio: number) =>
  invoke<OverlayContext>('complete_capture', { sessionId, monitorId, rect, devicePixelRatio });
export const cancelCapture = (sessionId: string) => invoke<null>('cancel_capture', { sessionId });
export const reportPoolInitialized = (generation: number) => invoke<null>('capture_pool_initialized', { generation });
export const reportPoolReset = (sessionId: string) => invoke<null>('capture_pool_reset', { sessionId });

export interface SessionEvent {
  sessionId: string;
}
export const onSessionStart = (handler: (event: SessionEvent) => void) => listen<SessionEvent>(SESSION_START, handler);
export const onSessionReset = (handler: (event: SessionEvent) => void) => listen<SessionEvent>(SESSION_RESET, handler);

// The editor's hand-offs: the finished PNG travels as the raw body, the session in a header. An export
// answers true when the capture has ended (copied or saved) and false when the save dialog was dismissed.
export type ExportAction = 'copy' | 'save';
const sessionHeader = (sessionId: string) => ({ 'x-capture-session': sessionId });
export const exportCapture = (sessionId: string, action: ExportAction, png: Uint8Array) =>
  invokeRaw<boolean>('export_capture', png, { ...sessionHeader(sessionId), 'x-capture-action': action }, { retry: false });
export const pinCapture = (sessionId: string, png: Uint8Array) =>
  invokeRaw<boolean>('pin_capture', png, sessionHeader(sessionId), { retry: false });
export const stageCaptureForQuickAi = (sessionId: string, png: Uint8Array) =>
  invokeRaw<boolean>('stage_capture_for_quick_ai', png, sessionHeader(sessionId), { retry: false });

// The pinned image's window ("pin-..."): its image as raw bytes, the report that it is shown, the close.
export const getPinnedImage = () => invokeBytes('get_pinned_image');
export const reportPinnedImageReady = () => invoke<null>('pinned_image_ready');
export const closePinnedImage = () => invoke<null>('close_pinned_image', {}, { retry: false });

// The result toast ("capture-result"): saved is true after a save, false after a copy, null while hidden.
export interface CaptureResult {
  revision: number;
  saved: boolean | null;
}
export const RESULT_EVENT = CAPTURE_RESULT_EVENT;
export const getCaptureResult = () => invoke<CaptureResult>('get_capture_result');
export const reportCaptureResultReady = (revision: number) => invoke<null>('capture_result_ready', { revision });
export const onCaptureResult = (handler: (result: CaptureResult) => void) => listen<CaptureResult>(RESULT_EVENT, handler);
