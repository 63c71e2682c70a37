/**
 * The voice glyph: three strokes of five points in a 36 × 36 unit box, each
 * with an opacity, moving towards a target shape by state with a spring.
 */

export type GlyphState = 'idle' | 'listening' | 'notListening' | 'thinking' | 'writing';

/** x0, y0, … x4, y4, opacity. */
export type Stroke = number[];
export type Shape = [Stroke, Stroke, Stroke];

export const STROKE_NUMBERS = 11;
export const FRAME_INTERVAL = 0.031333;
export const SETTLE_SECONDS = 0.65;
/**
 * Seconds between frames once a state has settled in: a 36-unit glyph moving this slowly looks smooth at these
 * rates, and each frame costs the page a composite. The settle window after a change keeps FRAME_INTERVAL.
 */
const STEADY_INTERVAL: Record<GlyphState, number> = {
  idle: 1 / 12,
  listening: 1 / 15,
  notListening: 1 / 15,
  thinking: 1 / 24,
  writing: 1 / 24,
};
/**
 * Listening to silence: below this amplitude the waves' largest swing (9.6 units) stays under a third of a unit,
 * and once the strokes are that near the flat line the glyph stands still until the level rises.
 */
const QUIET_AMPLITUDE = 0.3 / 9.6;
const QUIET_DISTANCE = 0.3;
const MAX_FRAME = 0.05;
const STEPS_PER_SECOND = 120;
const STIFFNESS = 300;
const DAMPING = 25;

type Point = [number, number];

const SAMPLES = [0, 0.25, 0.5, 0.75, 1];

/** A quadratic curve P0-P1-P2 sampled at five points, with its opacity. */
export function quad(p0: Point, p1: Point, p2: Point, opacity = 1): Stroke {
  const out: number[] = [];
  for (const t of SAMPLES) {
    const a = (1 - t) * (1 - t);
    const b = 2 * (1 - t) * t;
    const c = t * t;
    out.push(a * p0[0] + b * p1[0] + c * p2[0], a * p0[1] + b * p1[1] + c * p2[1]);
  }
  out.push(opacity);
  return out;
}

function through(xs: number[], ys: number[], opacity: number): Stroke {
  return [...xs.flatMap((x, i) => [x, ys[i]!]), opacity];
}

const clamp = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

/** Smoothstep: x clamped into a…b, rescaled to r in 0…1, then r² (3 − 2r). */
export function smoothstep(a: number, b: number, x: number): number {
  const r = (clamp(x, a, b) - a) / (b - a);
  return r * r * (3 - 2 * r);
}

function amplitude(level: number): number {
  return Number.isNaN(level) ? 0 : Math.sqrt(clamp(level, 0, 1));
}

function flat(): Shape {
  return [0, 1, 2].map(() => quad([4, 18], [18, 18], [32, 18])) as Shape;
}

function idle(t: number): Shape {
  const e = (k: number) => 0.45 * Math.sin(1.2 * t - 0.8 * k);
  return [
    quad([7.2, 18.6 + e(0)], [8.8, 19.1 + e(0)], [10.4, 18.8 + e(0)]),
    quad([16.4, 19.2 + e(1)], [18, 19.6 + e(1)], [19.6, 19.2 + e(1)]),
    quad([25.6, 18.8 + e(2)], [27.2, 19.1 + e(2)], [28.8, 18.6 + e(2)]),
  ];
}

function listening(t: number, level: number): Shape {
  const A = amplitude(level);
  const T = 5.2 * t;
  const s = Math.sin;
  return [
    through([4, 11.2, 17.8, 24.5, 32], [
      18 + 0.8 * A * s(1.1 * T + 1.8), 18 - 3.8 * A * s(1.1 * T + 0.9), 18 - 8.2 * A * s(1.1 * T),
      18 + 5.4 * A * s(1.1 * T - 0.9), 18 + 0.8 * A * s(1.1 * T - 1.8),
    ], 0.24),
    through([4, 10.8, 17.2, 24.2, 32], [
      18 + A * s(T + 0.9), 18 - 4.5 * A * s(T + 0.4), 18 - 6.8 * A * s(T - 0.5), 18 + 7.2 * A * s(T - 1.2),
      18 + A * s(T - 2),
    ], 0.5),
    through([4, 10.5, 16.8, 23.6, 32], [
      18 + 1.1 * A * s(T), 18 - 3.8 * A * Math.cos(0.95 * T), 18 + 9.6 * A * s(1.05 * T + 0.3),
      18 - 6.4 * A * s(1.05 * T + 0.1), 18 - 1.2 * A * Math.cos(T),
    ], 1),
  ];
}

function listeningSettled(level: number): Shape {
  const A = amplitude(level);
  return [
    quad([4, 18], [18, 18 - 8 * A], [32, 18], 0.24),
    quad([4, 18], [18, 18 + 8 * A], [32, 18], 0.5),
    quad([4, 18], [18, 18], [32, 18], 1),
  ];
}

function thinking(t: number): Shape {
  const e = (t % 4.2) / 4.2;
  const g = smoothstep(0.42, 0.56, e) * (1 - smoothstep(0.74, 0.86, e));
  const N = 2.6 * t + 2.1 * g + 1.4 * Math.sin(2 * Math.PI * e - 1.4);
  const B = smoothstep(0.18, 0.28, e) * (1 - smoothstep(0.8, 0.9, e));
  return [0, 1, 2].map((k) => {
    const s = 3.8 * t + (2 * Math.PI * k) / 3;
    const c = 18 + 8.6 * Math.sin(s);
    const l = 18.2 + 3.2 * Math.cos(2 * s);
    const d = 0.45 * Math.cos(s);
    const f = -0.35 * Math.sin(2 * s);
    const dash = quad([c - d, l - f], [c, l - 0.15], [c + d, l + f], 0.82 + 0.18 * Math.sin(s));
    const m = 1.75 * (1 - g) * Math.sin(8 * t + 2.1 * k);
    const arc: number[] = [];
    for (const u of [-0.5, -0.25, 0, 0.25, 0.5]) {
      const angle = N + (2 * Math.PI * k) / 3 + u * (0.03 + 1.42 * g);
      const radius = 7.6 - 1.35 * g + 0.45 * m + 0.85 * g * (1 - 4 * u * u);
      arc.push(18 + radius * Math.cos(angle), 18.2 + 0.45 * m + radius * Math.sin(angle));
    }
    arc.push(0.85 + 0.15 * Math.sin(4.5 * t + 2.1 * k));
    return dash.map((v, i) => v + (arc[i]! - v) * B);
  }) as Shape;
}

const WRITING_LENGTH = [19.5, 14.5, 17.5];
const WRITING_BEND = [-1, 0.82, -0.92];

function writing(t: number): Shape {
  return [0, 1, 2].map((k) => {
    const p = (((t / 2.7 + k / 3) % 1) + 1) % 1;
    const n = smoothstep(0.18, 0.5, p) * (1 - smoothstep(0.82, 0.96, p));
    const r = 7.5 + 1.5 * (1 - smoothstep(0, 0.18, p));
    const o = r + 0.08 + WRITING_LENGTH[k]! * n;
    const y = 26.5 - 17 * p + 0.8 * (1 - n) * Math.sin(5 * Math.PI * p);
    const c = 0.85 * n * WRITING_BEND[k]!;
    const opacity = smoothstep(0.04, 0.16, p) * (1 - smoothstep(0.82, 0.94, p));
    return quad([r, y], [(r + o) / 2, y + c], [o, y - 0.2 * c], opacity);
  }) as Shape;
}

/** The target shape of `state` at time `t` seconds. */
export function targetShape(state: GlyphState, t: number, level: number): Shape {
  switch (state) {
    case 'notListening': return flat();
    case 'idle': return idle(t);
    case 'listening': return listening(t, level);
    case 'thinking': return thinking(t);
    case 'writing': return writing(t);
  }
}

/** The shape a state rests in. */
export function settledShape(state: GlyphState, level: number): Shape {
  return state === 'listening' ? listeningSettled(level) : targetShape(state, 0, level);
}

/** How many spring steps a frame of `elapsed` seconds takes (clamped to 0…0.05 s). */
export function stepCount(elapsed: number): number {
  const e = Number.isFinite(elapsed) ? clamp(elapsed, 0, MAX_FRAME) : 0;
  return Math.max(1, Math.ceil(e * STEPS_PER_SECOND));
}

const flatten = (shape: Shape): number[] => shape.flat();
const unflatten = (v: number[]): Shape =>
  [v.slice(0, 11), v.slice(11, 22), v.slice(22, 33)] as Shape;
/** The listening shape at no level: the flat line a quiet glyph rests on. */
const LISTENING_FLAT: readonly number[] = flatten(listening(0, 0));

/** The glyph's moving state: values and velocities of the 33 numbers, the state and its clock. */
export class GlyphMotion {
  private values: number[] = flatten(settledShape('idle', 0));
  private velocities: number[] = new Array<number>(33).fill(0);
  private state: GlyphState = 'idle';
  private level = 0;
  private changedAt = 0;
  private started = false;
  private resting = false;

  /**
   * Sets the state (and level) at `now` seconds. The first state and any state under reduced motion jump. A
   * resting glyph moves to its state's settled shape and stops there; resting or waking starts a settle window.
   */
  set(state: GlyphState, level: number, now: number, reducedMotion: boolean, resting = false): void {
    const changed = !this.started || state !== this.state || resting !== this.resting;
    const levelChanged = level !== this.level;
    this.level = level;
    if (changed) {
      this.state = state;
      this.resting = resting;
      this.changedAt = now;
    }
    if (!this.started || (reducedMotion && (changed || levelChanged))) {
      this.values = flatten(settledShape(state, level));
      this.velocities.fill(0);
      this.started = true;
    }
  }

  get current(): GlyphState {
    return this.state;
  }

  /** Whether the state rests in its settled shape: "notListening", or any state while resting. */
  private stillState(): boolean {
    return this.state === 'notListening' || this.resting;
  }

  /** Listening to silence with the strokes already at the flat line: nothing visible would move. */
  private quiet(): boolean {
    if (this.state !== 'listening' || this.resting || amplitude(this.level) >= QUIET_AMPLITUDE) return false;
    return this.values.every((v, i) => Math.abs(v - LISTENING_FLAT[i]!) < QUIET_DISTANCE);
  }

  /** True while the glyph still needs frames: a moving state that is not quiet, or within its settle window. */
  animating(now: number): boolean {
    if (this.quiet()) return false;
    return !this.stillState() || now - this.changedAt < SETTLE_SECONDS;
  }

  /** Seconds until the next frame at `now`: short while settling, then the state's steady rate. */
  interval(now: number): number {
    return now - this.changedAt < SETTLE_SECONDS ? FRAME_INTERVAL : STEADY_INTERVAL[this.state];
  }

  /** Moves the numbers on by a frame of `elapsed` seconds at time `now`; answers the shape to draw. */
  frame(now: number, elapsed: number): Shape {
    if (this.state === 'writing' && !this.resting) {
      this.values = flatten(targetShape('writing', now, this.level));
      this.velocities.fill(0);
      return unflatten(this.values);
    }
    if (this.quiet()) {
      this.values = [...LISTENING_FLAT];
      this.velocities.fill(0);
      return unflatten(this.values);
    }
    const still = this.stillState();
    const settled = still && now - this.changedAt >= SETTLE_SECONDS;
    const target = flatten(still ? settledShape(this.state, this.level) : targetShape(this.state, now, this.level));
    if (settled) {
      this.values = target;
      this.velocities.fill(0);
      return unflatten(this.values);
    }
    const steps = stepCount(elapsed);
    const h = clamp(Number.isFinite(elapsed) ? elapsed : 0, 0, MAX_FRAME) / steps;
    for (let s = 0; s < steps; s++) {
      for (let i = 0; i < this.values.length; i++) {
        this.velocities[i]! += ((target[i]! - this.values[i]!) * STIFFNESS - this.velocities[i]! * DAMPING) * h;
        this.values[i]! += this.velocities[i]! * h;
      }
    }
    return unflatten(this.values);
  }

  shape(): Shape {
    return unflatten(this.values);
  }
}

const K = 0.52 / 3;

/** The four cubic pieces through a stroke's five points: [c1x, c1y, c2x, c2y, x, y] each, after the start point. */
export function strokePath(stroke: Stroke): { start: Point; pieces: number[][] } {
  const p = (i: number): Point => {
    const j = clamp(i, 0, 4);
    return [stroke[2 * j]!, stroke[2 * j + 1]!];
  };
  const pieces: number[][] = [];
  for (let i = 0; i < 4; i++) {
    const [a, b, prev, next] = [p(i), p(i + 1), p(i - 1), p(i + 2)];
    pieces.push([
      a[0] + (b[0] - prev[0]) * K, a[1] + (b[1] - prev[1]) * K,
      b[0] - (next[0] - a[0]) * K, b[1] - (next[1] - a[1]) * K,
      b[0], b[1],
    ]);
  }
  return { start: p(0), pieces };
}

/** A stroke's drawn opacity: 0.12…1, or 0…1 while writing. */
export function drawnOpacity(state: GlyphState, opacity: number): number {
  return state === 'writing' ? clamp(opacity, 0, 1) : clamp(opacity, 0.12, 1);
}
