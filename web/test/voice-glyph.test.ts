import { describe, expect, it } from 'vitest';
import {
  FRAME_INTERVAL, GlyphMotion, quad, settledShape, stepCount, strokePath, targetShape, type GlyphState,
} from '@/voice-glyph/glyph';

const ys = (stroke: number[]) => [1, 3, 5, 7, 9].map((i) => stroke[i]!);

describe('voice glyph', () => {
  it.each<[number, number]>([
    [0, 1], [-1, 1], [Number.NaN, 1], [0.001, 1], [1 / 120, 1], [0.01, 2], [0.031333, 4], [0.05, 6], [0.4, 6],
  ])('a frame of %f s takes %i steps', (elapsed, steps) => {
    expect(stepCount(elapsed)).toBe(steps);
  });

  it('samples a quadratic curve at five points', () => {
    expect(quad([4, 18], [18, 10], [32, 18], 0.5)).toEqual([4, 18, 11, 15, 18, 14, 25, 15, 32, 18, 0.5]);
  });

  it.each<[GlyphState, number, number[][]]>([
    ['notListening', 0.7, [[18, 18, 18, 18, 18], [18, 18, 18, 18, 18], [18, 18, 18, 18, 18]]],
    ['listening', 0.25, [[18, 16.5, 16, 16.5, 18], [18, 19.5, 20, 19.5, 18], [18, 18, 18, 18, 18]]],
    ['listening', Number.NaN, [[18, 18, 18, 18, 18], [18, 18, 18, 18, 18], [18, 18, 18, 18, 18]]],
    ['listening', 4, [[18, 15, 14, 15, 18], [18, 21, 22, 21, 18], [18, 18, 18, 18, 18]]],
  ])('settled %s at level %f', (state, level, heights) => {
    const shape = settledShape(state, level);
    expect(shape.map(ys)).toEqual(heights);
    expect(shape.map((s) => s[10])).toEqual(state === 'listening' ? [0.24, 0.5, 1] : [1, 1, 1]);
  });

  it('settles idle at its t = 0 dashes', () => {
    const first = settledShape('idle', 0)[0]!;
    expect(first[0]).toBeCloseTo(7.2);
    expect(first[8]).toBeCloseTo(10.4);
    expect(first[1]).toBeCloseTo(18.6);
  });

  it('joins a stroke by four cubic pieces through its points', () => {
    const { start, pieces } = strokePath(quad([4, 18], [18, 18], [32, 18]));
    expect(start).toEqual([4, 18]);
    expect(pieces.map((p) => p[4])).toEqual([11, 18, 25, 32]);
    // Clamped ends: the first control point leans on the point itself and its neighbour.
    expect(pieces[0]![0]).toBeCloseTo(4 + 7 * (0.52 / 3));
  });

  it('jumps to the first state and springs towards later ones', () => {
    const glyph = new GlyphMotion();
    glyph.set('notListening', 0, 0, false);
    expect(glyph.shape()).toEqual(settledShape('notListening', 0));
    glyph.set('listening', 1, 1, false);
    const next = glyph.frame(1.01, 0.01);
    const target = targetShape('listening', 1.01, 1);
    // One frame moves part of the way: neither still flat nor already at the target.
    expect(next[2]![5]).not.toBeCloseTo(18, 3);
    expect(next[2]![5]).not.toBeCloseTo(target[2]![5]!, 3);
  });

  it('moves as many small steps as the clamped frame asks', () => {
    const a = new GlyphMotion();
    const b = new GlyphMotion();
    for (const g of [a, b]) {
      g.set('notListening', 0, 0, false);
      g.set('listening', 1, 0, false);
    }
    // A 0.3 s frame is clamped to 0.05 s: the same as a 0.05 s frame.
    expect(a.frame(0.2, 0.3)).toEqual(b.frame(0.2, 0.05));
  });

  it('jumps under reduced motion, also on a level change', () => {
    const glyph = new GlyphMotion();
    glyph.set('notListening', 0, 0, true);
    glyph.set('listening', 0.25, 1, true);
    expect(glyph.shape()).toEqual(settledShape('listening', 0.25));
    glyph.set('listening', 1, 1.5, true);
    expect(glyph.shape()).toEqual(settledShape('listening', 1));
  });

  it('draws writing straight from its target and stops after notListening settles', () => {
    const glyph = new GlyphMotion();
    glyph.set('writing', 0, 0, false);
    expect(glyph.frame(1.3, 0.02)).toEqual(targetShape('writing', 1.3, 0));
    glyph.set('notListening', 0, 2, false);
    expect(glyph.animating(2.6)).toBe(true);
    expect(glyph.animating(2.66)).toBe(false);
    expect(glyph.frame(2.7, 0.02)).toEqual(settledShape('notListening', 0));
  });

  it.each<[GlyphState, number]>([
    ['idle', 1 / 12], ['listening', 1 / 15], ['thinking', 1 / 24], ['writing', 1 / 24],
  ])('%s draws every %f s once settled in, and at the settle rate just after a change', (state, steady) => {
    const glyph = new GlyphMotion();
    glyph.set('notListening', 0, 0, false);
    glyph.set(state, 0.5, 10, false);
    expect(glyph.interval(10.2)).toBe(FRAME_INTERVAL);
    expect(glyph.interval(11)).toBe(steady);
  });

  it('stands still while listening to silence, and moves again when the level rises', () => {
    const glyph = new GlyphMotion();
    glyph.set('notListening', 0, 0, false);
    glyph.set('listening', 0, 1, false);
    // The strokes fade to their listening opacities first.
    expect(glyph.animating(1.1)).toBe(true);
    for (let t = 1.05; t < 3; t += 1 / 15) glyph.frame(t, 1 / 15);
    expect(glyph.animating(3)).toBe(false);
    expect(glyph.frame(3, 1 / 15)).toEqual(targetShape('listening', 0, 0));
    // Room noise far below a visible swing keeps it still; speech moves it.
    glyph.set('listening', 0.0005, 4, false);
    expect(glyph.animating(4)).toBe(false);
    glyph.set('listening', 0.25, 5, false);
    expect(glyph.animating(5)).toBe(true);
    expect(glyph.frame(5.1, 1 / 15)).not.toEqual(targetShape('listening', 0, 0));
  });

  it('rests idle in its settled shape and moves again when woken', () => {
    const glyph = new GlyphMotion();
    glyph.set('thinking', 0, 0, false);
    glyph.frame(1, 0.05);
    // Resting: springs home within the settle window, then needs no frames.
    glyph.set('idle', 0, 1, false, true);
    expect(glyph.animating(1.6)).toBe(true);
    expect(glyph.frame(1.05, 0.05)).not.toEqual(settledShape('idle', 0));
    for (let t = 1.1; t < 1.7; t += 0.05) glyph.frame(t, 0.05);
    expect(glyph.animating(1.7)).toBe(false);
    expect(glyph.frame(1.7, 0.05)).toEqual(settledShape('idle', 0));
    // Woken (pointer or focus): the idle dashes bob again.
    glyph.set('idle', 0, 5, false, false);
    expect(glyph.animating(60)).toBe(true);
    // Asked a question while resting: "thinking" is work, and moves.
    glyph.set('thinking', 0, 6, false, false);
    expect(glyph.animating(60)).toBe(true);
  });
});
