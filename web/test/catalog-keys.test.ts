import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const web = fileURLToPath(new URL('..', import.meta.url));
const english = new Set([
  ...Object.keys(JSON.parse(readFileSync(join(web, 'catalog/desktop/en.json'), 'utf8')) as object),
  ...Object.keys(JSON.parse(readFileSync(join(web, 'catalog/web/en.json'), 'utf8')) as object),
]);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

// A quoted text that has the form of a whole catalog key.
const KEY = /(['"`])((?:desktop|web|common)(?:\.[a-z0-9_]+)+)\1/g;

describe('catalog keys in the sources', () => {
  it('every literal key exists in English', () => {
    const missing: string[] = [];
    for (const file of [...sources(join(web, 'src')), ...sources(join(web, 'test/pages'))]) {
      for (const m of readFileSync(file, 'utf8').matchAll(KEY)) {
        if (!english.has(m[2]!)) missing.push(`${file.slice(web.length)}: ${m[2]}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
