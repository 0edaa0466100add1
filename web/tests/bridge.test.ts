import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  BridgeError,
  Channel,
  fetchTransport,
  invoke,
  invokeRaw,
  listen,
  receiver,
  RETRY_DELAYS_MS,
  setTransport,
  type Answer,
  type Outgoing,
} from '../src/bridge';

// A native side that answers from a script and records when each attempt arrived.
function scriptedNative(answers: Answer[]) {
  const calls: { at: number; request: Outgoing }[] = [];
  const start = Date.now();
  setTransport(async (request) => {
    calls.push({ at: Date.now() - start, request });
    return answers[Math.min(calls.length - 1, answers.length - 1)];
  });
  return calls;
}

const refuse = (error: string): Answer => ({ ok: false, error });
const answer = (value: unknown): Answer => ({ ok: true, value });

describe('invoke retries transient refusals', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    setTransport(null);
  });

  it('repeats after 50, 100, 200, 400, 800, 1000, 1000 and 1000 ms, then gives up with the last answer', async () => {
    const calls = scriptedNative([refuse('application_starting')]);
    const outcome = invoke('get_voice_status').catch((error: unknown) => error);
    await vi.runAllTimersAsync();
    const error = await outcome;
    expect(error).toBeInstanceOf(BridgeError);
    expect((error as BridgeError).code).toBe('application_starting');
    const expected = [0];
    for (const delay of RETRY_DELAYS_MS) expected.push(expected[expected.length - 1] + delay);
    expect(calls.map((call) => call.at)).toEqual(expected);
    expect(expected[expected.length - 1]).toBe(4550);
  });

  it('sends nothing before a wait has passed', async () => {
    const calls = scriptedNative([refuse('application_starting'), answer(1)]);
    const outcome = invoke('get_voice_status');
    await vi.advanceTimersByTimeAsync(49);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    await expect(outcome).resolves.toBe(1);
  });

  it.each([
    ['exactly the start-up refusal', 'application_starting', true],
    ['a missing managed state', 'state not managed for field `state` on command `get_voice_status`', true],
    ['a command error', 'capture_pool_busy', false],
    ['a code that only begins like the start-up refusal', 'application_starting_failed', false],
    ['the start-up refusal in other letter case', 'Application_starting', false],
    ['an access refusal', 'Command get_voice_status not allowed by ACL', false],
  ])('%s is retried: %s', async (_name, error, retried) => {
    const calls = scriptedNative([refuse(error), answer('done')]);
    const outcome = invoke('get_voice_status').then(
      (value) => ({ value }),
      (failure: BridgeError) => ({ failure: failure.code }),
    );
    await vi.runAllTimersAsync();
    expect(await outcome).toEqual(retried ? { value: 'done' } : { failure: error });
    expect(calls).toHaveLength(retried ? 2 : 1);
  });

  it('repeats the same request every time', async () => {
    const calls = scriptedNative([refuse('application_starting'), refuse('application_starting'), answer(null)]);
    const outcome = invoke('save_voice_settings', { settings: { language: 'zh' } });
    await vi.runAllTimersAsync();
    await expect(outcome).resolves.toBeNull();
    expect(new Set(calls.map((call) => JSON.stringify(call.request))).size).toBe(1);
    expect(JSON.parse(calls[0].request.body as string)).toEqual({ settings: { language: 'zh' } });
  });

  it('does not repeat when the caller asks for one attempt', async () => {
    const calls = scriptedNative([refuse('application_starting'), answer(1)]);
    const outcome = invoke('exit_app', {}, { retry: false }).catch((error: BridgeError) => error.code);
    await vi.runAllTimersAsync();
    expect(await outcome).toBe('application_starting');
    expect(calls).toHaveLength(1);
  });
});

describe('raw-body invocations', () => {
  afterEach(() => setTransport(null));

  it('carry the bytes untouched with their headers', async () => {
    const calls = scriptedNative([answer(null)]);
    // Not valid JSON and not valid UTF-8: nothing may decode it on the way.
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0xff, 0x00, 0x7b]);
    await invokeRaw('export_capture', png, { 'x-capture-session': 's-1', 'x-capture-action': 'save' });
    const sent = calls[0].request;
    expect(sent.command).toBe('export_capture');
    expect(sent.body).toBe(png);
    expect(sent.headers).toEqual({
      'Content-Type': 'application/octet-stream',
      'x-capture-session': 's-1',
      'x-capture-action': 'save',
    });
  });
});

describe('progress channels and events', () => {
  afterEach(() => setTransport(null));

  it('deliver each channel message to its own channel only, until it is closed', async () => {
    const calls = scriptedNative([answer(null)]);
    const first: unknown[] = [];
    const second: unknown[] = [];
    const a = new Channel((message) => first.push(message));
    const b = new Channel((message) => second.push(message));
    await invoke('prepare_conversion_components', { ids: ['core'], onProgress: a });
    const sent = JSON.parse(calls[0].request.body as string);
    expect(sent.onProgress).toBe(a.id);
    expect(a.id).not.toBe(b.id);

    receiver.channel(a.id, { percent: 10 });
    receiver.channel(b.id, { percent: 99 });
    a.close();
    receiver.channel(a.id, { percent: 20 });
    expect(first).toEqual([{ percent: 10 }]);
    expect(second).toEqual([{ percent: 99 }]);
    b.close();
  });

  it('deliver an event to every listener of its name, even when one of them throws', () => {
    const seen: string[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const offs = [
      listen('workbench://page', () => {
        throw new Error('broken view');
      }),
      listen<{ page: string }>('workbench://page', (payload) => seen.push(`a:${payload.page}`)),
      listen<{ page: string }>('workbench://page', (payload) => seen.push(`b:${payload.page}`)),
      listen('workbench://hidden', () => seen.push('hidden')),
    ];
    receiver.event('workbench://page', { page: 'settings' });
    offs[1]();
    receiver.event('workbench://page', { page: 'tools' });
    expect(seen).toEqual(['a:settings', 'b:settings', 'b:tools']);
    expect(error).toHaveBeenCalledTimes(2);
    offs.forEach((off) => off());
    error.mockRestore();
  });
});

describe('the fetch transport', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['a success value', 200, '{"page":"tools"}', { ok: true, value: { page: 'tools' } }],
    ['a command without a result', 200, '', { ok: true, value: null }],
    ['an error code', 400, '"capture_pool_busy"', { ok: false, error: 'capture_pool_busy' }],
    ['a refusal that is not JSON', 403, 'Command x not allowed by ACL', { ok: false, error: 'Command x not allowed by ACL' }],
  ])('reads %s', async (_name, status, text, expected) => {
    const fetchStub = vi.fn(async () => new Response(text, { status }));
    vi.stubGlobal('fetch', fetchStub);
    const got = await fetchTransport({ command: 'get/odd name', body: '{}', headers: { 'Content-Type': 'application/json' } });
    expect(got).toEqual(expected);
    const [url, init] = fetchStub.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/__ipc/get%2Fodd%20name');
    expect(init.method).toBe('POST');
  });

  it('answers a transport failure as an error, never as success', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Load failed'))));
    await expect(fetchTransport({ command: 'x', body: '{}', headers: {} })).resolves.toEqual({
      ok: false,
      error: 'ipc_unreachable',
    });
  });
});
