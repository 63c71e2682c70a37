import { useEffect, useRef } from 'react';
import { drawnOpacity, GlyphMotion, strokePath, type GlyphState, type Shape } from './glyph';

const reducedMotionQuery = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)');

/**
 * Draws `shape` unless the canvas already shows it: the same size, colour, state and numbers to a hundredth of a
 * unit (far below a pixel). Answers what it shows, for the next call's `shown`; an unchanged canvas is not
 * repainted by the page.
 */
function draw(canvas: HTMLCanvasElement, shape: Shape, state: GlyphState, shown = ''): string {
  const box = canvas.getBoundingClientRect();
  const ratio = globalThis.devicePixelRatio || 1;
  const width = Math.round(box.width * ratio);
  const height = Math.round(box.height * ratio);
  const color = getComputedStyle(canvas).color;
  const showing = `${width} ${height} ${color} ${state} ${shape.flat().map((v) => v.toFixed(2)).join(' ')}`;
  if (showing === shown) return shown;
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx || width === 0 || height === 0) return '';
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const scale = Math.min(width, height) / 36;
  ctx.setTransform(scale, 0, 0, scale, (width - 36 * scale) / 2, (height - 36 * scale) / 2);
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.lineWidth = 3.4;
  ctx.strokeStyle = color;
  for (const stroke of shape) {
    const opacity = drawnOpacity(state, stroke[10]!);
    if (opacity <= 0) continue;
    const { start, pieces } = strokePath(stroke);
    ctx.globalAlpha = opacity;
    ctx.beginPath();
    ctx.moveTo(start[0], start[1]);
    for (const c of pieces) ctx.bezierCurveTo(c[0]!, c[1]!, c[2]!, c[3]!, c[4]!, c[5]!);
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
  return showing;
}

/**
 * The voice glyph on a canvas sized by the device pixel ratio, in the current
 * text colour, on a compositing layer of its own. It animates only while the
 * page is visible, the glyph is on screen with a size, reduced motion is off
 * and it is not resting, at its state's frame rate (GlyphMotion.interval): a
 * timer waits out the interval, then one animation frame draws.
 */
export function VoiceGlyph({ state, level = 0, resting = false, width = 32, height = 32, className }: {
  state: GlyphState;
  level?: number;
  /** Rest in the state's settled shape (no frames once settled). */
  resting?: boolean;
  width?: number;
  height?: number;
  className?: string;
}) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const motion = useRef<GlyphMotion | null>(null);
  const wake = useRef<() => void>(() => undefined);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    motion.current ??= new GlyphMotion();
    const glyph = motion.current;
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let onScreen = true;
    let lastDraw = -Infinity;
    let shown = '';
    const paint = (shape: Shape) => { shown = draw(canvas, shape, glyph.current, shown); };
    const reduced = reducedMotionQuery();

    const runs = (now: number) =>
      document.visibilityState === 'visible' && onScreen && canvas.clientWidth > 0 && canvas.clientHeight > 0
      && !reduced?.matches && glyph.animating(now);

    const schedule = (now: number) => {
      const wait = Math.max(0, glyph.interval(now) - (now - lastDraw));
      // Less than a display frame away: the next frame is soon enough.
      if (wait < 0.012) frame = requestAnimationFrame(tick);
      else timer = setTimeout(() => { timer = undefined; frame = requestAnimationFrame(tick); }, wait * 1000 - 8);
    };
    const tick = (ms: number) => {
      frame = 0;
      const now = ms / 1000;
      paint(glyph.frame(now, now - lastDraw));
      lastDraw = now;
      if (runs(now)) schedule(now);
    };
    const start = () => {
      // A running loop draws the change on its next frame.
      if (frame !== 0 || timer !== undefined) return;
      paint(glyph.shape());
      const now = performance.now() / 1000;
      if (runs(now)) schedule(now);
    };
    wake.current = start;

    const visibility = () => start();
    document.addEventListener('visibilitychange', visibility);
    reduced?.addEventListener('change', visibility);
    const seen = new IntersectionObserver((entries) => {
      onScreen = entries.some((e) => e.isIntersecting);
      start();
    });
    seen.observe(canvas);
    // The text colour follows the theme class, the style and the system's colour scheme.
    const themed = new MutationObserver(() => paint(glyph.shape()));
    themed.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style'] });
    const scheme = globalThis.matchMedia?.('(prefers-color-scheme: dark)');
    const redraw = () => paint(glyph.shape());
    scheme?.addEventListener('change', redraw);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      clearTimeout(timer);
      wake.current = () => undefined;
      document.removeEventListener('visibilitychange', visibility);
      reduced?.removeEventListener('change', visibility);
      scheme?.removeEventListener('change', redraw);
      seen.disconnect();
      themed.disconnect();
    };
  }, []);

  useEffect(() => {
    motion.current ??= new GlyphMotion();
    motion.current.set(state, level, performance.now() / 1000, reducedMotionQuery()?.matches ?? false, resting);
    wake.current();
  }, [state, level, resting]);

  return (
    <canvas
      ref={canvasRef}
      aria-hidden
      data-testid="voice-glyph"
      data-state={state}
      className={className}
      style={{ width, height, display: 'block', willChange: 'transform' }}
    />
  );
}
