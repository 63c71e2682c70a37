/** A language's own name in its own language, first letter upper-cased by its rules. */
export function languageName(tag: string): string {
  try {
    const name = new Intl.DisplayNames([tag], { type: 'language' }).of(tag);
    if (!name) return tag;
    const first = name.codePointAt(0)!;
    const head = String.fromCodePoint(first);
    return head.toLocaleUpperCase(tag) + name.slice(head.length);
  } catch {
    return tag;
  }
}

function sortKey(text: string): string {
  return text.normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase();
}

/** Sorts language tags by their own names, ignoring diacritics and case. */
export function sortByName<T>(items: readonly T[], name: (item: T) => string): T[] {
  return [...items].sort((a, b) => {
    const ka = sortKey(name(a));
    const kb = sortKey(name(b));
    return ka < kb ? -1 : ka > kb ? 1 : 0;
  });
}
