// The recording side of a dictation session, driven by "voice://status": a session in phase preparing
// starts the microphone, a stop request ends it and hands the audio over. Appends go one after another; the
// finish waits for the last of them.
//
// A stop can arrive at any moment: while the page is still beginning the audio, while the microphone is
// starting, or twice. It is remembered for its session and acted on as soon as there is something to end, so
// every stop closes the microphone and finishes the session; a session that ended or was replaced meanwhile
// gets its microphone closed as soon as the start returns.
import { errorCode, logFailure } from '../bridge';
import { IDLE_VOICE_STATUS, type VoiceStatus, type VoiceToken } from './api';
import type { Recorder } from './recorder';

export interface DictationDeps {
  getVoiceStatus(): Promise<VoiceStatus>;
  onVoiceStatus(handler: (status: VoiceStatus) => void): () => void;
  beginVoiceAudio(token: VoiceToken): Promise<unknown>;
  appendVoicePcm(token: VoiceToken, samples: number[]): Promise<unknown>;
  finishVoiceAudio(token: VoiceToken): Promise<unknown>;
  abortVoiceAudio(token: VoiceToken): Promise<unknown>;
  completeVoiceCapture(token: VoiceToken): Promise<unknown>;
  retryVoiceRecognition(token: VoiceToken): Promise<unknown>;
  cancelVoiceInput(token: VoiceToken): Promise<unknown>;
  startRecorder(onBlock: (block: Float32Array) => void): Promise<Recorder>;
  toPcm16(block: Float32Array): number[];
  rms(block: Float32Array): number;
}

export interface DictationView {
  status: VoiceStatus;
  level: number;
  problem: string | null;
}

// Codes after which a retry of the recognition can help: an empty transcript leaves the session
// recognizing, and a retry recognises the same recording again.
export const RETRYABLE_PROBLEMS: ReadonlySet<string> = new Set(['voice_transcript_empty']);

// The append refusals that end the recording: past the session's limit, or the session has gone.
const TOO_LONG = 'voice_audio_session_too_long';
const SESSION_GONE = new Set(['voice_session_stale', 'voice_audio_not_active']);

function tokenOf(status: VoiceStatus): VoiceToken | null {
  return status.sessionId !== null && status.generation !== null
    ? { sessionId: status.sessionId, generation: status.generation }
    : null;
}
const sameToken = (a: VoiceToken | null, b: VoiceToken | null) =>
  !!a && !!b && a.sessionId === b.sessionId && a.generation === b.generation;

// What the page knows of the one session whose audio it records.
interface Take {
  token: VoiceToken;
  // The native side holds the spool: set once "begin_voice_audio" answered.
  begun: boolean;
  recorder: Recorder | null;
  stopWanted: boolean;
  finishing: boolean;
  ended: boolean;
  appends: Promise<unknown>;
}

export class DictationMachine {
  private view: DictationView = { status: IDLE_VOICE_STATUS, level: 0, problem: null };
  private take: Take | null = null;

  constructor(
    private readonly deps: DictationDeps,
    private readonly onChange: (view: DictationView) => void,
  ) {}

  get current(): DictationView {
    return this.view;
  }

  // Listens to the status; the returned function stops listening and closes the microphone.
  start(): () => void {
    // The first answer can be older than an event that overtook it: an event already heard wins.
    let heard = false;
    const off = this.deps.onVoiceStatus((next) => {
      heard = true;
      this.apply(next);
    });
    this.deps.getVoiceStatus().then((next) => {
      if (!heard) this.apply(next);
    }, logFailure('get_voice_status'));
    return () => {
      off();
      this.closeMicrophone(this.take);
      this.take = null;
    };
  }

  apply(next: VoiceStatus): void {
    this.set({ status: next });
    const token = tokenOf(next);
    const take = this.take;
    if (!token) {
      // No session: whatever was recording has ended.
      this.closeMicrophone(take);
      if (take) take.ended = true;
      this.take = null;
      return;
    }
    if (!take || !sameToken(take.token, token)) {
      if (take) {
        this.closeMicrophone(take);
        take.ended = true;
        this.take = null;
      }
      if (next.phase === 'preparing') void this.begin(token, next.stopRequested);
      return;
    }
    if (next.phase === 'failed' && !take.finishing && !take.ended) {
      // The session failed while it recorded (no engine could recognise it): nothing of it is kept, so the
      // microphone closes and the audio begun goes.
      this.closeMicrophone(take);
      take.ended = true;
      this.take = null;
      if (take.begun) void this.deps.abortVoiceAudio(token).catch(logFailure('abort_voice_audio'));
      return;
    }
    if (next.stopRequested && (next.phase === 'preparing' || next.phase === 'recording')) {
      take.stopWanted = true;
      if (take.begun) void this.finish(take);
    }
  }

  private set(part: Partial<DictationView>): void {
    this.view = { ...this.view, ...part };
    this.onChange(this.view);
  }

  private setPhase(token: VoiceToken, phase: VoiceStatus['phase']): void {
    if (sameToken(tokenOf(this.view.status), token)) this.set({ status: { ...this.view.status, phase } });
  }

  private closeMicrophone(take: Take | null): void {
    if (take?.recorder) {
      take.recorder.stop();
      take.recorder = null;
    }
    if (this.view.level !== 0) this.set({ level: 0 });
  }

  private async begin(token: VoiceToken, stopWanted: boolean): Promise<void> {
    const take: Take = {
      token,
      begun: false,
      recorder: null,
      stopWanted,
      finishing: false,
      ended: false,
      appends: Promise.resolve(),
    };
    this.take = take;
    this.set({ problem: null });
    try {
      await this.deps.beginVoiceAudio(token);
      take.begun = true;
      if (take.ended) return;
      this.setPhase(token, 'recording');
      // A stop pressed before the audio began needs no microphone at all.
      if (take.stopWanted) {
        await this.finish(take);
        return;
      }
      const recorder = await this.deps.startRecorder((block) => this.onBlock(take, block));
      if (take.ended || take.finishing) {
        // The session ended, or the recording was ended, while the microphone started.
        recorder.stop();
        return;
      }
      take.recorder = recorder;
      if (take.stopWanted) await this.finish(take);
    } catch (error) {
      this.closeMicrophone(take);
      // A start that fails after the recording was ended has nothing left to stop or say.
      if (take.ended || take.finishing) return;
      this.set({ problem: errorCode(error) });
      if (take.begun) await this.deps.abortVoiceAudio(token).catch(logFailure('abort_voice_audio'));
    }
  }

  private onBlock(take: Take, block: Float32Array): void {
    if (take.finishing || take.ended || !take.recorder) return;
    this.set({ level: this.deps.rms(block) });
    const samples = this.deps.toPcm16(block);
    take.appends = take.appends
      .then(() => (take.finishing || take.ended ? null : this.deps.appendVoicePcm(take.token, samples)))
      .catch((error) => this.onAppendRefused(take, error));
  }

  private onAppendRefused(take: Take, error: unknown): void {
    const code = errorCode(error);
    if (code.split(':')[0] === TOO_LONG) {
      // Past the limit nothing more is kept: say so and hand over what was recorded.
      this.set({ problem: TOO_LONG });
      void this.finish(take);
      return;
    }
    logFailure('append_voice_pcm')(error);
    if (SESSION_GONE.has(code.split(':')[0])) this.closeMicrophone(take);
  }

  private async finish(take: Take): Promise<void> {
    if (take.finishing || take.ended) return;
    take.finishing = true;
    this.closeMicrophone(take);
    const { token } = take;
    try {
      // Every append handles its own refusal, so the chain never rejects.
      await take.appends;
      await this.deps.finishVoiceAudio(token);
      this.setPhase(token, 'recognizing');
      // The job answers when the text is pasted or waits on the workbench; a failure of the recognition
      // itself arrives as the failed phase with its code, a refusal as the error.
      await this.deps.completeVoiceCapture(token).catch((error) => {
        logFailure('complete_voice_capture')(error);
        if (!take.ended) this.set({ problem: errorCode(error) });
      });
    } catch (error) {
      if (!take.ended) this.set({ problem: errorCode(error) });
    }
  }

  async cancel(): Promise<void> {
    const token = tokenOf(this.view.status);
    const take = this.take;
    this.closeMicrophone(take);
    if (take) {
      take.ended = true;
      this.take = null;
    }
    if (!token) return;
    await this.deps.abortVoiceAudio(token).catch(logFailure('abort_voice_audio'));
    await this.deps.cancelVoiceInput(token).catch(logFailure('cancel_voice_input'));
  }

  async retry(): Promise<void> {
    const token = tokenOf(this.view.status);
    if (!token) return;
    this.set({ problem: null });
    await this.deps.retryVoiceRecognition(token).catch((error) => this.set({ problem: errorCode(error) }));
  }
}
