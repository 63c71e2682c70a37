/** Languages the provider takes as hints, by base code. */
const HINT_LANGUAGES = new Set(['en', 'zh', 'nl', 'fr', 'de', 'hu', 'it', 'ja', 'fa', 'pl', 'pt', 'es', 'tr']);

/** At most this many context terms go to the provider. */
export const MAX_TERMS = 500;

/** The preferred languages as the provider's hints: base codes it knows, lower-cased, without repeats, in order. */
export function languageHints(preferred: readonly string[]): string[] {
  const out: string[] = [];
  for (const tag of preferred) {
    const base = tag.split('-')[0]!.toLowerCase();
    if (HINT_LANGUAGES.has(base) && !out.includes(base)) out.push(base);
  }
  return out;
}

/**
 * The context terms: the knowledge terms and then the product name, trimmed,
 * empty ones dropped, repeats (ignoring case) dropped keeping the first, at
 * most `MAX_TERMS`.
 */
export function contextTerms(knowledge: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of [...knowledge, 'Brunq']) {
    if (typeof raw !== 'string') continue;
    const term = raw.trim();
    const folded = term.toLowerCase();
    if (term === '' || seen.has(folded)) continue;
    seen.add(folded);
    out.push(term);
    if (out.length === MAX_TERMS) break;
  }
  return out;
}
