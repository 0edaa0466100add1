// The editor's plug-in points for the features that live in their own modules (text recognition, scrolling
// capture, translation, ...). A feature registers itself once, at import time, under a slot id. A slot that
// has a toolbar button here ("recognize-text", "scrolling-capture") calls the feature registered for it; a
// feature with a `button` of its own gets one more toolbar button. A feature either acts at once (`run`) or
// opens a panel beside the selection (`Panel`); the editor hands either one an `EditorHost`.
import type { ComponentType } from 'preact';
import type { OverlayContext, PhysicalRect } from '../api';
import type { FrameImage } from '../frame';

export interface EditorHost {
  sessionId: string;
  context: OverlayContext;
  // The selection in the monitor's physical pixels.
  selection: PhysicalRect;
  // The capture as the user sees it, marks included, as PNG bytes.
  renderPng(): Promise<Uint8Array>;
  // The selection's pixels without marks, one canvas pixel per physical pixel.
  basePixels(): HTMLCanvasElement;
  // While busy the editor's actions are disabled.
  setBusy(busy: boolean): void;
  // Shows an error code in words over the editor (null clears it).
  showProblem(code: string | null): void;
  // Opens another feature's panel, or closes the open one with null.
  openPanel(id: string | null): void;
  // Ends the capture (as the cancel button does).
  cancel(): void;
  // The element holding the picture at its shown size when the capture is not in its place on the monitor
  // (a long capture, scaled and scrolled): layers over the picture go in it. Null for a capture in place.
  pictureBox(): HTMLElement | null;
  // Puts a new capture in the editor (the long image of a scrolling capture), its marks starting afresh.
  // `notice`: a code whose sentence the new capture's editor shows at once (a long picture that ends early).
  replaceCapture(next: { context: OverlayContext; image: FrameImage; notice?: string }): void;
}

export interface EditorFeature {
  id: string;
  // A toolbar button of the feature's own; the fixed slots need none.
  button?: { label: string; icon: string };
  run?: (host: EditorHost) => void | Promise<void>;
  Panel?: ComponentType<{ host: EditorHost; onClose: () => void }>;
}

// The slots the toolbar always shows.
export const RECOGNIZE_TEXT = 'recognize-text';
export const SCROLLING_CAPTURE = 'scrolling-capture';

const features = new Map<string, EditorFeature>();

export function registerEditorFeature(feature: EditorFeature): void {
  features.set(feature.id, feature);
}
export function editorFeature(id: string): EditorFeature | undefined {
  return features.get(id);
}
// The features with buttons of their own, in registration order.
export function extraFeatures(): EditorFeature[] {
  return [...features.values()].filter((feature) => feature.button && feature.id !== RECOGNIZE_TEXT && feature.id !== SCROLLING_CAPTURE);
}

// Tools offered under the text of the text panel ("提取文字"), from other modules (the translation of the
// panel's text); each gets the session and the panel's current text.
export type TextTool = ComponentType<{ sessionId: string; text: string }>;
const textTools: TextTool[] = [];
export function registerTextTool(tool: TextTool): void {
  if (!textTools.includes(tool)) textTools.push(tool);
}
export function panelTextTools(): readonly TextTool[] {
  return textTools;
}
