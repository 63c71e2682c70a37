import { useEffect, useRef } from 'react';
import { drawnOpacity, drawsFrame, GlyphMotion, strokePath, type GlyphState, type Shape } from './glyph';

const reducedMotionQuery = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)');

function draw(canvas: HTMLCanvasElement, shape: Shape, state: GlyphState): void {
  const box = canvas.getBoundingClientRect();
  const ratio = globalThis.devicePixelRatio || 1;
  const width = Math.round(box.width * ratio);
  const height = Math.round(box.height * ratio);
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx || width === 0 || height === 0) return;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const scale = Math.min(width, height) / 36;
  ctx.setTransform(scale, 0, 0, scale, (width - 36 * scale) / 2, (height - 36 * scale) / 2);
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.lineWidth = 3.4;
  ctx.strokeStyle = getComputedStyle(canvas).color;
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
}

/**
 * The voice glyph on a canvas sized by the device pixel ratio, in the current
 * text colour. It animates only while the page is visible, the glyph is on
 * screen with a size and reduced motion is off.
 */
export function VoiceGlyph({ state, level = 0, width = 32, height = 32, className }: {
  state: GlyphState;
  level?: number;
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
    let onScreen = true;
    let lastFrame: number | null = null;
    let lastDraw = -Infinity;
    const reduced = reducedMotionQuery();

    const runs = (now: number) =>
      document.visibilityState === 'visible' && onScreen && canvas.clientWidth > 0 && canvas.clientHeight > 0
      && !reduced?.matches && glyph.animating(now);

    const tick = (ms: number) => {
      frame = 0;
      const now = ms / 1000;
      const elapsed = lastFrame === null ? 0 : now - lastFrame;
      lastFrame = now;
      if (drawsFrame(glyph.current, now - lastDraw)) {
        const sinceDraw = lastDraw === -Infinity ? elapsed : now - lastDraw;
        draw(canvas, glyph.frame(now, sinceDraw), glyph.current);
        lastDraw = now;
      }
      if (runs(now)) frame = requestAnimationFrame(tick);
      else lastFrame = null;
    };
    const start = () => {
      draw(canvas, glyph.shape(), glyph.current);
      if (frame === 0 && runs(performance.now() / 1000)) frame = requestAnimationFrame(tick);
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
    const themed = new MutationObserver(() => draw(canvas, glyph.shape(), glyph.current));
    themed.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style'] });
    const scheme = globalThis.matchMedia?.('(prefers-color-scheme: dark)');
    const redraw = () => draw(canvas, glyph.shape(), glyph.current);
    scheme?.addEventListener('change', redraw);
    return () => {
      if (frame) cancelAnimationFrame(frame);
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
    motion.current.set(state, level, performance.now() / 1000, reducedMotionQuery()?.matches ?? false);
    wake.current();
  }, [state, level]);

  return (
    <canvas
      ref={canvasRef}
      aria-hidden
      data-testid="voice-glyph"
      data-state={state}
      className={className}
      style={{ width, height, display: 'block' }}
    />
  );
}
