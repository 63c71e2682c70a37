/**
 * Picks the shown language: the remembered choice, then the device languages,
 * each matched exactly, then by its base language ("no" and "nn" count as "nb");
 * "en" when nothing matches.
 */
export function negotiate(
  remembered: string | null | undefined,
  device: readonly string[],
  available: readonly string[],
): string {
  const candidates = remembered != null ? [remembered, ...device] : [...device];
  const find = (tag: string) => available.find((a) => a.toLowerCase() === tag);
  for (const raw of candidates) {
    const tag = String(raw).trim().toLowerCase();
    if (!tag) continue;
    const exact = find(tag);
    if (exact) return exact;
    let base = tag.split('-')[0] ?? tag;
    if (base === 'no' || base === 'nn') base = 'nb';
    const byBase = find(base);
    if (byBase) return byBase;
  }
  return 'en';
}
