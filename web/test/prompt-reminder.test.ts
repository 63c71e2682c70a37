import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { makeLookup, type Catalog } from '@/i18n/format';
import { reminderLine, reminderTitle } from '@/pages/prompt/reminder';

const english = JSON.parse(readFileSync(new URL('../catalog/desktop/en.json', import.meta.url), 'utf8')) as Catalog;
const t = makeLookup(english, 'en');

describe('reminder line', () => {
  it.each<[string, { platform: string | null; with: string[]; extra: number }, string]>([
    ['no platform, one name', { platform: null, with: ['Ada'], extra: 0 }, 'Starts in 1 minute · with Ada'],
    ['extra alone never shows', { platform: null, with: [], extra: 5 }, 'Starts in 1 minute'],
    ['empty first name counts as none', { platform: '', with: ['', 'Bo'], extra: 2 }, 'Starts in 1 minute'],
    ['platform and two names', { platform: 'Zoom', with: ['Ada', 'Bo'], extra: 0 },
      'Starts in 1 minute · Zoom · with Ada and Bo'],
    ['more people after the names', { platform: 'Teams', with: ['Ada', 'Bo'], extra: 3 },
      'Starts in 1 minute · Teams · with Ada and Bo +3'],
    ['one name and more', { platform: null, with: ['Ada'], extra: 1 }, 'Starts in 1 minute · with Ada +1'],
    ['a negative extra is not shown', { platform: null, with: ['Ada'], extra: -2 }, 'Starts in 1 minute · with Ada'],
  ])('%s', (_name, card, line) => {
    expect(reminderLine(t, card)).toBe(line);
  });

  it('names an untitled event', () => {
    expect(reminderTitle(t, '')).toBe('Untitled meeting');
    expect(reminderTitle(t, 'Weekly')).toBe('Weekly');
  });
});
