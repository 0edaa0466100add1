// The overlay's dictation machine against a fake native side and a fake microphone: every stop, whenever it
// comes, ends with the microphone closed and the recording handed over.
import { describe, expect, it } from 'vitest';
import { BridgeError } from '../src/bridge';
import type { VoiceStatus, VoiceToken } from '../src/dictation/api';
import { DictationMachine, type DictationDeps, type DictationView } from '../src/dictation/machine';
import { dictationProblemFor } from '../src/dictation/messages';

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const status = (sessionId: number | null, phase: VoiceStatus['phase'], stopRequested = false): VoiceStatus => ({
  sessionId,
  generation: sessionId,
  phase,
  stopRequested,
  errorCode: null,
});

class FakeMicrophone {
  open = 0;
  onBlock: ((block: Float32Array) => void) | null = null;
}

// A native side that answers every command at once unless the test holds it.
function rig() {
  const calls: string[] = [];
  const mic = new FakeMicrophone();
  let listener: ((s: VoiceStatus) => void) | null = null;
  const held = new Map<string, Deferred<unknown>>();
  const refusals = new Map<string, string>();
  let recorderStart: Deferred<void> | null = null;
  const answer = (command: string, token: VoiceToken) => {
    calls.push(`${command} ${token.sessionId}`);
    const refusal = refusals.get(command);
    if (refusal) return Promise.reject(new BridgeError(refusal));
    const hold = held.get(command);
    if (hold) {
      held.delete(command);
      return hold.promise;
    }
    return Promise.resolve(null);
  };
  const deps: DictationDeps = {
    getVoiceStatus: () => Promise.resolve(status(null, 'idle')),
    onVoiceStatus: (handler) => {
      listener = handler;
      return () => (listener = null);
    },
    beginVoiceAudio: (t) => answer('begin_voice_audio', t),
    appendVoicePcm: (t) => answer('append_voice_pcm', t),
    finishVoiceAudio: (t) => answer('finish_voice_audio', t),
    abortVoiceAudio: (t) => answer('abort_voice_audio', t),
    completeVoiceCapture: (t) => answer('complete_voice_capture', t),
    retryVoiceRecognition: (t) => answer('retry_voice_recognition', t),
    cancelVoiceInput: (t) => answer('cancel_voice_input', t),
    startRecorder: async (onBlock) => {
      calls.push('microphone on');
      const wait = recorderStart;
      recorderStart = null;
      if (wait) await wait.promise;
      mic.open++;
      mic.onBlock = onBlock;
      return {
        stop() {
          calls.push('microphone off');
          mic.open--;
          mic.onBlock = null;
        },
      };
    },
    toPcm16: (block) => Array.from(block, (v) => Math.round(v * 32767)),
    rms: () => 0.1,
  };
  let view: DictationView | null = null;
  const machine = new DictationMachine(deps, (v) => (view = v));
  const stop = machine.start();
  return {
    calls,
    mic,
    machine,
    stop,
    view: () => view!,
    send: async (s: VoiceStatus) => {
      listener!(s);
      await settle();
    },
    hold: (command: string) => {
      const d = deferred<unknown>();
      held.set(command, d);
      return d;
    },
    refuse: (command: string, code: string) => refusals.set(command, code),
    holdRecorderStart: () => (recorderStart = deferred<void>()),
  };
}

const handedOver = (calls: string[], id: number) =>
  calls.indexOf(`finish_voice_audio ${id}`) >= 0 && calls.indexOf(`complete_voice_capture ${id}`) > calls.indexOf(`finish_voice_audio ${id}`);

describe('the dictation machine', () => {
  it('records from preparing and hands the audio over on the stop', async () => {
    const r = rig();
    await r.send(status(1, 'preparing'));
    expect(r.mic.open).toBe(1);
    r.mic.onBlock!(new Float32Array([0.5, -0.5]));
    await settle();
    await r.send(status(1, 'recording', true));
    expect(r.mic.open).toBe(0);
    expect(r.calls).toEqual([
      'begin_voice_audio 1',
      'microphone on',
      'append_voice_pcm 1',
      'microphone off',
      'finish_voice_audio 1',
      'complete_voice_capture 1',
    ]);
  });

  it('keeps a stop pressed while preparing and never opens the microphone for it', async () => {
    const r = rig();
    const begin = r.hold('begin_voice_audio');
    await r.send(status(1, 'preparing'));
    await r.send(status(1, 'preparing', true));
    begin.resolve(null);
    await settle();
    expect(r.mic.open).toBe(0);
    expect(r.calls).not.toContain('microphone on');
    expect(handedOver(r.calls, 1)).toBe(true);
  });

  // No engine can recognise the recording: the native side fails the session while it records.
  it.each([
    ['recording', false],
    ['starting its microphone', true],
  ])('closes the microphone and drops the audio of a session that fails while %s', async (_, holdStart) => {
    const r = rig();
    const start = holdStart ? r.holdRecorderStart() : null;
    await r.send(status(1, 'preparing'));
    await r.send({ ...status(1, 'failed'), errorCode: 'voice_local_model_not_installed' });
    start?.resolve();
    await settle();
    expect(r.mic.open).toBe(0);
    expect(r.calls).toContain('abort_voice_audio 1');
    expect(r.calls).not.toContain('finish_voice_audio 1');
    expect(r.view().status.phase).toBe('failed');
  });

  it('leaves a recording that was handed over alone when its recognition fails', async () => {
    const r = rig();
    await r.send(status(1, 'preparing'));
    await r.send(status(1, 'recording', true));
    await r.send({ ...status(1, 'failed'), errorCode: 'voice_provider_timeout' });
    expect(handedOver(r.calls, 1)).toBe(true);
    expect(r.calls).not.toContain('abort_voice_audio 1');
  });

  it('closes a microphone that finished starting after the stop', async () => {
    const r = rig();
    const start = r.holdRecorderStart();
    await r.send(status(1, 'preparing'));
    expect(r.calls).toContain('microphone on');
    expect(r.mic.open).toBe(0);
    await r.send(status(1, 'recording', true));
    expect(handedOver(r.calls, 1)).toBe(true);
    start.resolve();
    await settle();
    expect(r.mic.open).toBe(0);
    expect(r.calls.at(-1)).toBe('microphone off');
  });

  it('lets a microphone that fails to start after the stop change nothing', async () => {
    const r = rig();
    const start = r.holdRecorderStart();
    r.refuse('complete_voice_capture', 'voice_transcript_empty');
    await r.send(status(1, 'preparing'));
    await r.send(status(1, 'recording', true));
    start.reject(Object.assign(new Error('Requested device not found'), { name: 'NotFoundError' }));
    await settle();
    expect(r.view().problem).toBe('voice_transcript_empty');
    expect(r.calls).not.toContain('abort_voice_audio 1');
  });

  it('closes a microphone that finished starting after the session was cancelled elsewhere', async () => {
    const r = rig();
    const start = r.holdRecorderStart();
    await r.send(status(1, 'preparing'));
    await r.send(status(null, 'idle'));
    start.resolve();
    await settle();
    expect(r.mic.open).toBe(0);
    expect(r.calls).not.toContain('finish_voice_audio 1');
  });

  it('finishes once on a double stop and starts the next session at once after the last delivered', async () => {
    const r = rig();
    const complete = r.hold('complete_voice_capture');
    await r.send(status(1, 'preparing'));
    await r.send(status(1, 'recording', true));
    await r.send(status(1, 'recording', true));
    expect(r.calls.filter((c) => c === 'finish_voice_audio 1')).toHaveLength(1);
    // The job has pasted and announced the end, its answer is still on the way: a quick second press records.
    await r.send(status(null, 'idle'));
    await r.send(status(2, 'preparing'));
    expect(r.mic.open).toBe(1);
    await r.send(status(2, 'recording', true));
    expect(r.mic.open).toBe(0);
    expect(handedOver(r.calls, 2)).toBe(true);
    complete.resolve(null);
    await settle();
  });

  it('stops at the five-minute limit, says so and hands over what it recorded', async () => {
    const r = rig();
    await r.send(status(1, 'preparing'));
    r.refuse('append_voice_pcm', 'voice_audio_session_too_long');
    r.mic.onBlock!(new Float32Array([0.1]));
    await settle();
    expect(r.mic.open).toBe(0);
    expect(handedOver(r.calls, 1)).toBe(true);
    expect(dictationProblemFor(r.view().problem!).text).toBe('一次最多录 5 分钟。');
  });

  it('aborts the audio when the microphone cannot start, and cancels with the microphone closed', async () => {
    const r = rig();
    const start = r.holdRecorderStart();
    await r.send(status(1, 'preparing'));
    start.reject(Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' }));
    await settle();
    expect(r.calls).toContain('abort_voice_audio 1');
    expect(dictationProblemFor(r.view().problem!).text).toBe('没有麦克风权限。');

    await r.send(status(2, 'preparing'));
    expect(r.mic.open).toBe(1);
    await r.machine.cancel();
    expect(r.mic.open).toBe(0);
    expect(r.calls.slice(-2)).toEqual(['abort_voice_audio 2', 'cancel_voice_input 2']);
  });

  it('offers a retry after an empty transcript and retries the same session', async () => {
    const r = rig();
    r.refuse('complete_voice_capture', 'voice_transcript_empty');
    await r.send(status(1, 'preparing'));
    await r.send(status(1, 'recording', true));
    expect(r.view().problem).toBe('voice_transcript_empty');
    await r.machine.retry();
    expect(r.calls.at(-1)).toBe('retry_voice_recognition 1');
    expect(r.view().problem).toBeNull();
  });
});
