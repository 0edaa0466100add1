// The microphone at 16000 Hz as signed 16-bit blocks: an audio worklet ("voice-pcm-capture", one block per
// render quantum of 128 samples), or a script processor with blocks of 4096 samples when the worklet
// delivers nothing within 2500 ms.
export interface Recorder {
  stop(): void;
}

const WORKLET = `
class VoicePcmCapture extends AudioWorkletProcessor {
  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel && channel.length) this.port.postMessage(channel.slice(0));
    return true;
  }
}
registerProcessor('voice-pcm-capture', VoicePcmCapture);
`;

export const WORKLET_WAIT_MS = 2500;

export function toPcm16(block: Float32Array): number[] {
  const out = new Array<number>(block.length);
  for (let i = 0; i < block.length; i++) {
    const v = Math.max(-1, Math.min(1, block[i]));
    out[i] = v < 0 ? Math.round(v * 32768) : Math.round(v * 32767);
  }
  return out;
}

export function rms(block: Float32Array): number {
  let sum = 0;
  for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
  return block.length ? Math.sqrt(sum / block.length) : 0;
}

export async function startRecorder(onBlock: (block: Float32Array) => void): Promise<Recorder> {
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, sampleRate: 16000, echoCancellation: false, noiseSuppression: false },
  });
  const context = new AudioContext({ sampleRate: 16000 });
  const source = context.createMediaStreamSource(stream);
  const nodes: AudioNode[] = [];
  let delivered = false;
  const deliver = (block: Float32Array) => {
    delivered = true;
    onBlock(block);
  };
  let fallbackTimer: number | undefined;
  const useScriptProcessor = () => {
    for (const node of nodes.splice(0)) node.disconnect();
    const processor = context.createScriptProcessor(4096, 1, 1);
    processor.onaudioprocess = (event) => deliver(new Float32Array(event.inputBuffer.getChannelData(0)));
    source.connect(processor);
    processor.connect(context.destination);
    nodes.push(processor);
  };
  try {
    const url = URL.createObjectURL(new Blob([WORKLET], { type: 'text/javascript' }));
    await context.audioWorklet.addModule(url);
    URL.revokeObjectURL(url);
    const worklet = new AudioWorkletNode(context, 'voice-pcm-capture');
    worklet.port.onmessage = (event: MessageEvent<Float32Array>) => deliver(event.data);
    source.connect(worklet);
    nodes.push(worklet);
    fallbackTimer = window.setTimeout(() => {
      if (!delivered) useScriptProcessor();
    }, WORKLET_WAIT_MS);
  } catch {
    useScriptProcessor();
  }
  return {
    stop() {
      window.clearTimeout(fallbackTimer);
      for (const node of nodes.splice(0)) node.disconnect();
      source.disconnect();
      for (const track of stream.getTracks()) track.stop();
      void context.close();
    },
  };
}
