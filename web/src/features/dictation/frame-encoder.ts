/** The provider's audio: 16 kHz, 16-bit little-endian, mono, in frames of 120 ms. */
export const TARGET_RATE = 16_000;
export const FRAME_SAMPLES = 1_920;

/** A float sample as signed 16-bit: clamped to −1..1, negatives × 32,768, positives × 32,767, rounded. */
export function toInt16(sample: number): number {
  const s = Math.max(-1, Math.min(1, Number.isNaN(sample) ? 0 : sample));
  return Math.round(s < 0 ? s * 32_768 : s * 32_767);
}

/**
 * Box-average downsampler from the device rate to 16 kHz and frame packer.
 * An output sample is due whenever the input consumed reaches (outputs + 1) ×
 * rate / 16,000; it is the mean of the input summed since the previous output
 * (or that output again when no input came in between). The comparison is done
 * on integers, so 441 input samples at 44.1 kHz give exactly 160 outputs.
 */
export class FrameEncoder {
  private consumed = 0;
  private produced = 0;
  private sum = 0;
  private count = 0;
  private last = 0;
  private frame = new DataView(new ArrayBuffer(FRAME_SAMPLES * 2));
  private filled = 0;

  constructor(private readonly rate: number, private readonly emit: (frame: ArrayBuffer) => void) {
    if (!(rate > 0)) throw new RangeError(`bad sample rate: ${rate}`);
  }

  /** Takes one batch of device samples; emits every frame it completes. */
  push(samples: ArrayLike<number>): void {
    for (let i = 0; i < samples.length; i++) {
      this.sum += samples[i]!;
      this.count++;
      this.consumed++;
      while (this.consumed * TARGET_RATE >= (this.produced + 1) * this.rate) {
        const value = this.count > 0 ? this.sum / this.count : this.last;
        this.last = value;
        this.sum = 0;
        this.count = 0;
        this.produced++;
        this.put(value);
      }
    }
  }

  /** Emits the partial frame, when it holds samples. */
  finish(): void {
    if (this.filled === 0) return;
    const partial = this.frame.buffer.slice(0, this.filled * 2);
    this.filled = 0;
    this.frame = new DataView(new ArrayBuffer(FRAME_SAMPLES * 2));
    this.emit(partial);
  }

  private put(value: number): void {
    this.frame.setInt16(this.filled * 2, toInt16(value), true);
    this.filled++;
    if (this.filled < FRAME_SAMPLES) return;
    const full = this.frame.buffer as ArrayBuffer;
    this.filled = 0;
    this.frame = new DataView(new ArrayBuffer(FRAME_SAMPLES * 2));
    this.emit(full);
  }
}
