/** The worklet that hands the page the microphone's samples, and its processor's name. */
export const WORKLET_URL = '/dictation-worklet.js';
export const PROCESSOR = 'dictation-capture';

/** An open microphone: its sample rate, and the way to release it. */
export interface Capture {
  sampleRate: number;
  stop(): void;
}

/**
 * Opens the microphone (one channel, echo cancellation, noise suppression,
 * automatic gain) through an audio worklet that posts batches of samples.
 * `onLost` runs when the microphone's track ends by itself.
 */
export async function openMicrophone(onBatch: (samples: Float32Array) => void, onLost: () => void): Promise<Capture> {
  const stream = await navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
  });
  const tracks = stream.getAudioTracks();
  let context: AudioContext | null = null;
  let stopped = false;
  const lost = () => {
    if (!stopped) onLost();
  };
  try {
    context = new AudioContext();
    await context.audioWorklet.addModule(WORKLET_URL);
    const source = context.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(context, PROCESSOR, {
      numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1, channelCountMode: 'explicit',
    });
    node.port.onmessage = (event: MessageEvent) => {
      if (!stopped && event.data instanceof Float32Array) onBatch(event.data);
    };
    source.connect(node);
    node.connect(context.destination);
    for (const track of tracks) track.addEventListener('ended', lost);
    await context.resume();
    const opened = context;
    return {
      sampleRate: opened.sampleRate,
      stop() {
        if (stopped) return;
        stopped = true;
        node.port.onmessage = null;
        for (const track of tracks) track.stop();
        source.disconnect();
        node.disconnect();
        void opened.close().catch(() => undefined);
      },
    };
  } catch (e) {
    stopped = true;
    for (const track of tracks) track.stop();
    void context?.close().catch(() => undefined);
    throw e;
  }
}
