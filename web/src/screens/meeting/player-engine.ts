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

/** An element that plays a file (`none`: loaded only as it is played) or only reads its length (`metadata`). */
function defaultMedia(preload: 'none' | 'metadata'): Media {
  const audio = document.createElement('audio');
  audio.preload = preload;
  return audio;
}

// Times closer than this are the same place: no seek is asked for.
const SAME_PLACE = 0.01;
// How far the element's time moves past where playing began before the audio counts as heard.
const HEARD_SLACK = 0.01;

/**
 * Plays a list of parts as one timeline: the next part starts when one ends, seeks
 * map a whole-timeline position to a part, and the speed holds for every part.
 *
 * Each file is loaded on an element of its own, made as it is played. WebKit's media
 * player, once an element has loaded a file while paused, holds the first sound of a
 * later play back for as long as the element lay idle (seconds after a page was open
 * a while); an element given its file as it is told to play starts at once. The first
 * part's length is read ahead by a separate element, kept paused while the page shows
 * these parts.
 */
export class PlayerEngine {
  private media: Media | null = null;
  private probe: Media | null = null;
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
  // Where the element's time stood as playing was asked: audio is heard once it moves on from there.
  private heardFrom: number | null = null;
  private listeners = new Set<() => void>();
  private snap: PlayerSnapshot;

  constructor(private readonly makeMedia: (preload: 'none' | 'metadata') => Media = defaultMedia) {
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
    ['waiting', () => this.update(() => {
      this.loading = this.playing;
      if (this.playing && this.media) this.heardFrom = this.media.currentTime;
    })],
    ['pause', () => this.update(() => {
      this.playing = false;
      this.loading = false;
      this.heardFrom = null;
    })],
  ];

  private element(): Media {
    if (!this.media) {
      this.media = this.makeMedia('none');
      for (const [type, fn] of this.handlers) this.media.addEventListener(type, fn);
    }
    return this.media;
  }

  /** Stops the element and lets its file go; what it does after is no longer heard. */
  private dropElement(): void {
    const old = this.media;
    if (!old) return;
    for (const [type, fn] of this.handlers) old.removeEventListener(type, fn);
    release(old);
    this.media = null;
    this.loaded = null;
  }

  /**
   * Reads the length of the first part ahead of any play, on an element of its own, let go by a new set of parts
   * or `close`.
   */
  private measureFirst(url: string): void {
    const probe = this.makeMedia('metadata');
    this.probe = probe;
    const done = () => {
      probe.removeEventListener('loadedmetadata', measured);
      probe.removeEventListener('error', failed);
    };
    const failed = () => {
      done();
      release(probe);
      if (this.probe === probe) this.probe = null;
    };
    const measured = () => {
      const duration = probe.duration;
      const current = this.probe === probe;
      // Kept, paused, while the page shows these parts: a media player of the page that has its audio output
      // open makes the first play start at once, where the first output opened in the page held the sound
      // back for more than a second after its first tenth.
      done();
      if (current && Number.isFinite(duration) && this.measured[0] === undefined) {
        this.update(() => (this.measured[0] = duration));
      }
    };
    probe.addEventListener('loadedmetadata', measured);
    probe.addEventListener('error', failed);
    probe.src = url;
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
      this.heardFrom = null;
      this.dropElement();
      if (this.probe) release(this.probe);
      this.probe = null;
      this.playing = false;
      this.loading = false;
      // The first part's metadata loads ahead, so its length is known before playing.
      const first = parts[0];
      if (first?.file.url) this.measureFirst(first.file.url);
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

  /**
   * Goes to `offset` seconds into part `index`. A part not on the element is loaded
   * only to be played: paused, the place is kept and loaded at the next play.
   */
  private moveTo(index: number, offset: number, play: boolean): void {
    const part = this.parts[index];
    if (!part) return;
    const onElement = this.loaded === index && this.media?.hasAttribute('src') === true;
    this.update(() => {
      this.index = index;
      this.time = offset;
      this.failed = false;
      if (onElement) {
        this.media!.currentTime = offset;
      } else {
        // The file on the element is another part's: it is dropped, and a play loads this one.
        this.dropElement();
      }
    });
    if (!play) return;
    let media = this.media;
    if (!onElement || !media) {
      media = this.element();
      this.loaded = index;
      this.pendingOffset = offset;
      setRate(media, this.speed);
      media.src = part.file.url ?? '';
    }
    const element = media;
    this.update(() => {
      this.loading = true;
      this.heardFrom = offset;
    });
    element.play().catch(() => {
      if (this.media === element) this.update(() => {
        this.playing = false;
        this.loading = false;
      });
    });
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
      if (this.media) setRate(this.media, this.speed);
    });
  };

  /** Plays a transcript line from its part, 0.3 s before its start. */
  playLine = (startMs: number) => {
    const start = lineStart(this.parts, startMs);
    if (start) this.moveTo(start.index, start.offset, true);
  };

  pause = () => this.media?.pause();

  /** The page goes: playing stops, and the element kept for the first part's length lets its file go. */
  close = () => {
    this.pause();
    if (this.probe) release(this.probe);
    this.probe = null;
  };

  private onMetadata(): void {
    const media = this.media;
    if (!media) return;
    this.update(() => {
      if (Number.isFinite(media.duration)) this.measured[this.index] = media.duration;
      // A file played from where it starts is not sought there: a seek as it starts to play held its first
      // sound back for seconds in WebKit's media player.
      if (this.pendingOffset !== null && Math.abs(media.currentTime - this.pendingOffset) > SAME_PLACE) {
        media.currentTime = this.pendingOffset;
      }
      this.pendingOffset = null;
    });
  }

  private onTime(): void {
    const media = this.media;
    if (!media || this.pendingOffset !== null) return;
    this.update(() => {
      this.time = media.currentTime;
      if (this.heardFrom !== null && media.currentTime > this.heardFrom + HEARD_SLACK) {
        this.heardFrom = null;
        this.loading = false;
      }
    });
  }

  private onEnded(): void {
    this.heardFrom = null;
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
      this.heardFrom = null;
    });
  }
}

/**
 * Sets the element's speed where it differs: WebKit's media player carries a rate out as a seek, and a seek as
 * a file starts to play held its first sound back for seconds.
 */
function setRate(media: Media, speed: number): void {
  if (media.defaultPlaybackRate !== speed) media.defaultPlaybackRate = speed;
  if (media.playbackRate !== speed) media.playbackRate = speed;
}

/** Stops an element and lets its file go. */
function release(media: Media): void {
  if (!media.hasAttribute('src')) return;
  media.pause();
  media.removeAttribute('src');
  media.load();
}
