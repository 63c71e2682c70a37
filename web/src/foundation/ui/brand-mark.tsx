/** The brand glyph in a 38 × 38 box, drawn in the current text colour. */
export function BrandMark({ size = 27, className, title }: { size?: number; className?: string; title?: string }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 38 38"
      fill="currentColor"
      className={className}
      role={title ? 'img' : undefined}
      aria-hidden={title ? undefined : true}
      aria-label={title}
    >
      <path d="M9 5h11.5c5.5 0 9 2.9 9 7.3 0 3-1.7 5.2-4.4 6.1 3.4.8 5.6 3.3 5.6 6.8 0 5-3.9 7.8-10 7.8H9V5Zm6 4.9v6.4h4.6c2.5 0 3.9-1.2 3.9-3.2s-1.4-3.2-3.9-3.2H15Zm0 11v7.2h5.3c2.8 0 4.3-1.3 4.3-3.6s-1.5-3.6-4.3-3.6H15Z" />
    </svg>
  );
}
