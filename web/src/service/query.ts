/** One query value: a list becomes one pair per item; null and undefined are left out. */
export type QueryScalar = string | number | boolean | Date | null | undefined;
export type QueryValue = QueryScalar | readonly QueryScalar[] | Record<string, unknown>;
export type Query = Record<string, QueryValue>;

/** Percent-encodes like a form query, keeping ":", "$" and "," and writing a space as "+". */
export function encodeQueryPart(text: string): string {
  return encodeURIComponent(text)
    .replace(/%3A/gi, ':')
    .replace(/%24/g, '$')
    .replace(/%2C/gi, ',')
    .replace(/%20/g, '+');
}

function scalarText(value: Exclude<QueryValue, readonly QueryScalar[] | null | undefined>): string {
  if (value instanceof Date) return value.toISOString();
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

/**
 * Appends `query` to `path` in insertion order: "?" (or "&" when the path
 * already holds a query), name=value pairs joined by "&", lists as `name[]`
 * pairs, dates in ISO 8601, null and undefined left out.
 */
export function withQuery(path: string, query?: Query | null): string {
  if (!query) return path;
  const pairs: string[] = [];
  for (const [name, value] of Object.entries(query)) {
    if (value === null || value === undefined) continue;
    if (Array.isArray(value)) {
      for (const item of value as readonly QueryScalar[]) {
        if (item === null || item === undefined) continue;
        pairs.push(`${encodeQueryPart(name)}[]=${encodeQueryPart(scalarText(item))}`);
      }
    } else {
      pairs.push(`${encodeQueryPart(name)}=${encodeQueryPart(scalarText(value as Exclude<QueryValue, readonly QueryScalar[] | null | undefined>))}`);
    }
  }
  if (pairs.length === 0) return path;
  return path + (path.includes('?') ? '&' : '?') + pairs.join('&');
}
