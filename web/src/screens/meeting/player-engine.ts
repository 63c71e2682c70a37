import { estimatedDuration, lineStart, locate, nextSpeed, type Part } from './player-model';

const END_SLACK = 0.05;

/** What the page draws from the player. */
export interface PlayerSnapshot {
  index: number;
  time: number;
  playing: boolean;
  /** Asked to play, and no audio heard yet (its file loads, or the element waits for data). */
  loading: boolean;
  speed: number;
  failed: boolean;
  durations: number[];
  duration: number;
  elapsed: number;
  /** Meeting milliseconds being heard while playing. */
  position: number | null;
}

export type Media = Pick<HTMLAudioElement, 'currentTime' | 'duration' | 'playbackRate' | 'defaultPlaybackRate' | 'src' |
  'play' | 'pause' | 'load' | 'hasAttribute' | 'removeAttribute' | 'addEventListener' | 'removeEventListener'>;

function defaultMedia(): Media {
  const audio = document.createElement('audio');
  audio.preload = 'metadata';
  return audio;
}

/**
 * Plays a list of parts as one timeline on one media element: the next part starts
 * when one ends, seeks map a whole-timeline position to a part, and the speed holds
 * for every part.
 */
export class PlayerEngine {
  private media: Media | null = null;
  private parts: readonly Part[] = [];
  private key = '';
  private measured: (number | null)[] = [];
  private index = 0;
  private time = 0;
  private playing = false;
  private loading = false;
  private speed = 1;
  private failed = false;
  // The part whose file is on the element, and where to go once its metadata is known.
  private loaded: number | null = null;
  private pendingOffset: number | null = null;
  private listeners = new Set<() => void>();
  private snap: PlayerSnapshot;

  constructor(private readonly makeMedia: () => Media = defaultMedia) {
    this.snap = this.makeSnapshot();
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = () => this.snap;

  private handlers: [string, () => void][] = [
    ['loadedmetadata', () => this.onMetadata()],
    ['timeupdate', () => this.onTime()],
    ['ended', () => this.onEnded()],
    ['error', () => this.onError()],
    ['play', () => this.update(() => (this.playing = true))],
    ['playing', () => this.update(() => (this.loading = false))],
    ['waiting', () => this.update(() => (this.loading = this.playing))],
    ['pause', () => this.update(() => {
      this.playing = false;
      this.loading = false;
    })],
  ];

  private element(): Media {
    if (!this.media) {
      this.media = this.makeMedia();
      for (const [type, fn] of this.handlers) this.media.addEventListener(type, fn);
    }
    return this.media;
  }

  /** A new set of parts (by file ids) resets the player; the same set keeps playing. */
  setParts(parts: readonly Part[]): void {
    const key = parts.map((p) => p.file.id).join('|');
    this.parts = parts;
    if (key === this.key) return;
    this.key = key;
    this.update(() => {
      this.measured = [];
      this.index = 0;
      this.time = 0;
      this.failed = false;
      this.loaded = null;
      this.pendingOffset = null;
      if (this.media?.hasAttribute('src')) {
        this.media.pause();
        this.media.removeAttribute('src');
        this.media.load();
      }
      this.playing = false;
      this.loading = false;
      // The first part's metadata loads ahead, so its length is known before playing.
      const first = parts[0];
      if (first?.file.url) {
        const media = this.element();
        this.loaded = 0;
        media.src = first.file.url;
      }
    });
  }

  private durations(): number[] {
    return this.parts.map((p, i) => this.measured[i] ?? estimatedDuration(p));
  }

  private makeSnapshot(): PlayerSnapshot {
    const durations = this.durations();
    const duration = durations.reduce((a, b) => a + b, 0);
    const elapsed = durations.slice(0, this.index).reduce((a, b) => a + b, 0) + this.time;
    const part = this.parts[this.index];
    return {
      index: this.index, time: this.time, playing: this.playing, loading: this.loading, speed: this.speed,
      failed: this.failed, durations, duration,
      elapsed, position: this.playing && part ? part.start_ms + this.time * 1000 : null,
    };
  }

  private update(change: () => void): void {
    change();
    this.snap = this.makeSnapshot();
    for (const listener of this.listeners) listener();
  }

  private moveTo(index: number, offset: number, play: boolean): void {
    const part = this.parts[index];
    if (!part) return;
    const media = this.element();
    this.update(() => {
      this.index = index;
      this.time = offset;
      if (this.loaded !== index || !media.hasAttribute('src')) {
        this.loaded = index;
        this.failed = false;
        this.pendingOffset = offset;
        media.src = part.file.url ?? '';
        media.defaultPlaybackRate = this.speed;
        media.playbackRate = this.speed;
      } else {
        media.currentTime = offset;
      }
    });
    if (!play) return;
    this.update(() => (this.loading = true));
    media.play().catch(() => this.update(() => {
      this.playing = false;
      this.loading = false;
    }));
  }

  toggle = () => {
    if (this.parts.length === 0) return;
    if (this.playing) {
      this.media?.pause();
      return;
    }
    const { elapsed, duration } = this.snap;
    if (elapsed >= duration - END_SLACK) this.moveTo(0, 0, true);
    else this.moveTo(this.index, this.time, true);
  };

  /** Goes to `seconds` on the whole timeline, playing on when it was playing. */
  seek = (seconds: number) => {
    if (this.parts.length === 0) return;
    const { index, offset } = locate(seconds, this.durations());
    this.moveTo(index, offset, this.playing);
  };

  skip = (seconds: number) => this.seek(Math.max(0, this.snap.elapsed + seconds));

  cycleSpeed = () => {
    this.update(() => {
      this.speed = nextSpeed(this.speed);
      if (this.media) {
        this.media.defaultPlaybackRate = this.speed;
        this.media.playbackRate = this.speed;
      }
    });
  };

  /** Plays a transcript line from its part, 0.3 s before its start. */
  playLine = (startMs: number) => {
    const start = lineStart(this.parts, startMs);
    if (start) this.moveTo(start.index, start.offset, true);
  };

  pause = () => this.media?.pause();

  private onMetadata(): void {
    const media = this.media;
    if (!media) return;
    this.update(() => {
      if (Number.isFinite(media.duration)) this.measured[this.index] = media.duration;
      if (this.pendingOffset !== null) {
        media.currentTime = this.pendingOffset;
        this.pendingOffset = null;
      }
    });
  }

  private onTime(): void {
    const media = this.media;
    if (media && this.pendingOffset === null) this.update(() => (this.time = media.currentTime));
  }

  private onEnded(): void {
    if (this.index + 1 < this.parts.length) {
      this.moveTo(this.index + 1, 0, true);
    } else {
      this.update(() => {
        this.playing = false;
        this.loading = false;
        this.time = this.durations()[this.index] ?? 0;
      });
    }
  }

  private onError(): void {
    if (!this.media?.hasAttribute('src')) return;
    this.update(() => {
      this.failed = true;
      this.playing = false;
      this.loading = false;
    });
  }
}
