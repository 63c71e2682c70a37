/**
 * Percent-encodes an id as one path segment: only unreserved characters stay,
 * and "." / ".." are escaped so that they cannot become dot-segments. Ids come
 * from routes, deep links and the service; a raw one could change the path.
 */
export function encodeSegment(id: string | number): string {
  const text = String(id);
  if (text === '.') return '%2E';
  if (text === '..') return '%2E%2E';
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

/**
 * Builds a service path from a template, each interpolated id encoded as one
 * segment: servicePath`/meetings/${id}/note`.
 */
export function servicePath(parts: TemplateStringsArray, ...ids: readonly (string | number)[]): string {
  let out = parts[0] ?? '';
  ids.forEach((id, i) => {
    out += encodeSegment(id) + (parts[i + 1] ?? '');
  });
  return out;
}
