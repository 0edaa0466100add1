// The only way from a page to the native side. Commands go out as POST requests to the application's own
// origin (the native side decides which window sent them from the web view itself); events and progress
// messages come back through the receiver that this module installs on the window.
import type { EventReceiver } from './wake';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// An error answer of a command: the snake_case code as the native side sent it ("capture_pool_busy",
// "update_busy:detail") or one of the shell's own messages.
export class BridgeError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'BridgeError';
    this.code = code;
  }
}

// The shell's own answers are English sentences for developers ("Command start_capture not found"), not
// codes: they are turned into codes of our own before any page sees them, so that none reaches a person.
const SHELL_TEXTS: ReadonlyArray<[RegExp, string]> = [
  [/^Command \S+ not found$/, 'feature_not_available'],
  [/^Command \S+ not allowed by ACL$/, 'command_not_allowed'],
  [/^invalid args /, 'command_args_invalid'],
  [/^state not managed for field /, 'feature_not_ready'],
];

export function shellCode(text: string): string {
  for (const [pattern, code] of SHELL_TEXTS) if (pattern.test(text)) return code;
  return text;
}

// The sentences every page shares: the shell's refusals and features this build does not have yet. A
// feature that is not there says so; asking the user to try again later would only waste their time.
const COMMON_SENTENCES: Record<string, string> = {
  feature_not_available: '这项功能还在开发中，当前版本暂时不能使用。',
  capture_unavailable: '截图功能还在开发中，当前版本暂时不能使用。',
  command_not_allowed: '这个窗口不能执行这项操作。',
  command_args_invalid: '这次请求的内容不正确，没有执行。',
  feature_not_ready: '这项功能还没有准备好，请重新启动 Tavolet 后再试。',
  ipc_unreachable: 'Tavolet 没有响应，请重新启动 Tavolet。',
};

// The shared sentence for a code, or null when the page's own sentences decide.
export function commonSentence(code: string): string | null {
  return COMMON_SENTENCES[shellCode(code)] ?? null;
}

// The code of a failed invocation as the pages map it to a sentence: a BridgeError's code (the shell's own
// texts as codes of ours), anything else as text (a page's own fault, which no sentence knows, so it shows
// in small print).
export function errorCode(error: unknown): string {
  return error instanceof BridgeError ? shellCode(error.code) : String(error);
}

// The rejection handler for a request whose failure the user need not see (a background read that keeps
// its default, a best-effort hint to the native side): the failure is logged, never dropped in silence.
// The log keeps the shell's own text, which says more to a developer.
export function logFailure(what: string): (error: unknown) => void {
  return (error) => console.warn(`tavolet: ${what} failed: ${error instanceof BridgeError ? error.code : String(error)}`);
}

// What the native side needs to deliver one invocation.
export interface Outgoing {
  command: string;
  body: string | Uint8Array | ArrayBuffer | Blob;
  headers: Record<string, string>;
  // The answer is raw bytes (the capture's PNG frames), never JSON or Base64.
  expectBytes?: boolean;
}

// Answers one invocation: ok with the JSON value, or not ok with the error text.
export type Answer = { ok: true; value: unknown } | { ok: false; error: string };
export type Transport = (request: Outgoing) => Promise<Answer>;

// Invocations are POSTed to this path of the page's own origin, followed by the command name.
export const IPC_PATH = '/__ipc/';
// Facilities of the window itself (dragging) are named with this prefix; the host serves them.
export const FACILITY_PREFIX = 'shell:';

// The waits before each repetition of an invocation answered with a transient refusal: start-up is not
// finished yet, or a state is not registered yet.
export const RETRY_DELAYS_MS: readonly number[] = [50, 100, 200, 400, 800, 1000, 1000, 1000];

export function isTransientRefusal(error: string): boolean {
  return error === 'application_starting' || error.includes('state not managed for field');
}

async function readAnswer(response: Response, expectBytes = false): Promise<Answer> {
  if (response.ok && expectBytes) return { ok: true, value: new Uint8Array(await response.arrayBuffer()) };
  const text = await response.text();
  let value: unknown = null;
  if (text.length > 0) {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (response.ok) return { ok: true, value };
  return { ok: false, error: typeof value === 'string' ? value : text };
}

export const fetchTransport: Transport = async ({ command, body, headers, expectBytes }) => {
  let response: Response;
  try {
    response = await fetch(IPC_PATH + encodeURIComponent(command), {
      method: 'POST',
      headers,
      body: body as BodyInit,
    });
  } catch {
    return { ok: false, error: 'ipc_unreachable' };
  }
  return readAnswer(response, expectBytes);
};

let transport: Transport = fetchTransport;

// Tests replace the way invocations leave the page; pages never call this.
export function setTransport(next: Transport | null): void {
  transport = next ?? fetchTransport;
}

export interface InvokeOptions {
  // Repeat the invocation on a transient refusal (default true). The body of a refused command never ran,
  // so repeating is safe for actions too.
  retry?: boolean;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function deliver<T>(request: Outgoing, options: InvokeOptions | undefined): Promise<T> {
  const retry = options?.retry ?? true;
  let answer = await transport(request);
  for (let attempt = 0; retry && !answer.ok && isTransientRefusal(answer.error); attempt++) {
    if (attempt >= RETRY_DELAYS_MS.length) break;
    await sleep(RETRY_DELAYS_MS[attempt]);
    answer = await transport(request);
  }
  if (answer.ok) return answer.value as T;
  throw new BridgeError(answer.error);
}

// Invokes a command with named JSON arguments (camelCase keys). Resolves with the command's value, rejects
// with a BridgeError holding its error code.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  const request: Outgoing = {
    command,
    body: JSON.stringify(args),
    headers: { 'Content-Type': 'application/json' },
  };
  return deliver<T>(request, options);
}

// Invokes a command whose answer is raw bytes; resolves with them.
export function invokeBytes(command: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<Uint8Array> {
  const request: Outgoing = {
    command,
    body: JSON.stringify(args),
    headers: { 'Content-Type': 'application/json' },
    expectBytes: true,
  };
  return deliver<Uint8Array>(request, options);
}

// Invokes a raw-body command: the bytes travel untouched, the headers beside them ("x-capture-session"...).
export function invokeRaw<T = unknown>(
  command: string,
  body: Uint8Array | ArrayBuffer | Blob,
  headers: Record<string, string> = {},
  options?: InvokeOptions,
): Promise<T> {
  const request: Outgoing = {
    command,
    body,
    headers: { 'Content-Type': 'application/octet-stream', ...headers },
  };
  return deliver<T>(request, options);
}

// Starts moving the calling window with the pointer (call it from a pointerdown handler).
export function startDragging(): Promise<void> {
  return invoke<void>(FACILITY_PREFIX + 'start_dragging', {}, { retry: false });
}

export type ResizeEdge = 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
// Starts sizing the calling window from one edge or corner with the pointer (from a pointerdown handler).
export function startResizeDragging(edge: ResizeEdge): Promise<void> {
  return invoke<void>(FACILITY_PREFIX + 'start_resize_dragging', { edge }, { retry: false });
}

// The theme the native side hands the window's page ("light", "dark" or "system"; see theme.ts).
export function readWindowTheme(): Promise<unknown> {
  return invoke<unknown>(FACILITY_PREFIX + 'theme', {}, { retry: false });
}
export const THEME_CHANGED_EVENT = 'theme-changed';
export function onWindowThemeChanged(handler: (theme: unknown) => void): () => void {
  return listen<unknown>(THEME_CHANGED_EVENT, handler);
}

type Handler = (payload: unknown) => void;

const listeners = new Map<string, Set<Handler>>();
const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

// A progress channel: pass it as an argument ("onProgress") and the native side sends the command's
// messages to this window only, in order, for as long as the channel is open.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }
  close(): void {
    channels.delete(this.id);
  }
  // In the JSON arguments a channel is its id, a positive integer.
  toJSON(): number {
    return this.id;
  }
}

// Calls the handler with each payload of the named event until the returned function is called.
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = handler as Handler;
  set.add(entry);
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(event);
  };
}

// One handler that throws must not keep the others from their payload.
function callEach(handlers: Iterable<Handler>, payload: unknown): void {
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      console.error('tavolet: listener failed', error);
    }
  }
}

export const receiver: EventReceiver = {
  event(name, payload) {
    const set = listeners.get(name);
    if (set) callEach(set, payload);
  },
  channel(id, message) {
    const channel = channels.get(id);
    if (channel) callEach([channel.onmessage], message);
  },
};

declare global {
  interface Window {
    __TAVOLET_IPC__?: EventReceiver;
  }
}

if (typeof window !== 'undefined') {
  window.__TAVOLET_IPC__ = receiver;
}
