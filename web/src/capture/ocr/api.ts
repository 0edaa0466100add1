// The capture editor's text commands: recognition of the selection (the PNG as the raw body, the session in
// a header), the clipboard's text for the text panel, and copying text out.
import { invoke, invokeRaw } from '../../bridge';

export interface OcrLine {
  text: string;
  // In pixels of the submitted image (the selection at the monitor's physical resolution).
  x: number;
  y: number;
  width: number;
  height: number;
}

export type OcrEngine = 'paddle_v5' | 'windows';

export interface OcrRecognition {
  text: string;
  lines: OcrLine[];
  engine: OcrEngine;
  fallbackReason: string | null;
}

export const recognizeCaptureText = (sessionId: string, png: Uint8Array) =>
  invokeRaw<OcrRecognition>('recognize_capture_text', png, { 'x-capture-session': sessionId }, { retry: false });
export const readCaptureClipboardText = (sessionId: string) =>
  invoke<string>('read_capture_clipboard_text', { sessionId });
export const copyTextToClipboard = (text: string) => invoke<null>('copy_text_to_clipboard', { text });
