import { Fragment, type ReactNode } from 'react';

const PLACEHOLDER = /\{([a-z0-9_]+)\}/g;

/**
 * Splits `text` at its placeholders and puts each given value (text or an
 * element) in place; placeholders without a value stay as written.
 */
export function rich(text: string, values: Readonly<Record<string, ReactNode>>): ReactNode[] {
  const parts: ReactNode[] = [];
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    const name = m[1]!;
    if (!Object.hasOwn(values, name)) continue;
    if (m.index > last) parts.push(text.slice(last, m.index));
    parts.push(<Fragment key={`${name}-${m.index}`}>{values[name]}</Fragment>);
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}
