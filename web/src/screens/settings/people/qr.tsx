import qrcode from 'qrcode-generator';

/** The modules of a QR code of `text` at level M in the smallest version that holds it; true is dark. */
export function qrModules(text: string): boolean[][] {
  const code = qrcode(0, 'M');
  code.addData(text, 'Byte');
  code.make();
  const count = code.getModuleCount();
  return Array.from({ length: count }, (_, row) => Array.from({ length: count }, (_, col) => code.isDark(row, col)));
}

const QUIET = 2;

/** A QR code drawn as one dark square per module on white, with a 2-module quiet zone. */
export function QrCode({ text, label, size = 176 }: { text: string; label: string; size?: number }) {
  const modules = qrModules(text);
  const extent = modules.length + 2 * QUIET;
  const squares: string[] = [];
  modules.forEach((row, y) => row.forEach((dark, x) => {
    if (dark) squares.push(`M${x + QUIET} ${y + QUIET}h1v1h-1z`);
  }));
  return (
    <svg role="img" aria-label={label} width={size} height={size} viewBox={`0 0 ${extent} ${extent}`}
      shapeRendering="crispEdges" data-testid="mfa-qr" data-modules={modules.length}>
      <rect width={extent} height={extent} fill="#fff" />
      <path d={squares.join('')} fill="#000" />
    </svg>
  );
}
