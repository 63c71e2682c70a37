import { describe, expect, it } from 'vitest';
import type { StartNotices } from '@/bridge/commands';
import { noticeLines } from '@/frame/start-notices';

const none: StartNotices = { library: null, preferences_reset: false, recovered: 0 };

describe('start notices', () => {
  it.each<[string, StartNotices, string[]]>([
    ['nothing to tell', none, []],
    ['a library set aside, reset settings and one recovered meeting, in that order',
      { library: { outcome: 'set_aside' }, preferences_reset: true, recovered: 1 },
      ['library: Your meeting library could not be read. It was kept under another name and a new, empty library was started.',
        'preferences: Your settings could not be read and were reset to the defaults. The old file was kept.',
        'recovered: Recovered 1 meeting that was interrupted']],
    ['a library busy this time: why, and that nothing was moved',
      { ...none, library: { outcome: 'unavailable', problem: 'busy', set_aside: false } },
      ['library: Your meeting library could not be opened this time: another program is using it. Nothing was moved; Brunq tries again at the next start.']],
    ['a damaged library moved, but no new one opened on a full disk',
      { ...none, library: { outcome: 'unavailable', problem: 'disk_full', set_aside: true } },
      ['library: Your meeting library could not be opened this time: the disk is full. The damaged library was kept under another name.']],
    ['a library of a newer version, left as it is',
      { ...none, library: { outcome: 'newer' } },
      ['library: Your meeting library belongs to a newer version of Brunq, so this version runs without it. It was left as it is: update Brunq to see your meetings again.']],
    ['several recovered meetings', { ...none, recovered: 3 }, ['recovered: Recovered 3 meetings that were interrupted']],
    ['a library removed under the running program', { ...none, library: { outcome: 'gone' } },
      ['library: Your meeting library was removed or replaced while Brunq was running. The meeting being recorded is kept and finished at the next start.']],
  ])('%s', (_, notices, expected) => {
    expect(noticeLines(notices).map((l) => `${l.kind}: ${l.text}`)).toEqual(expected);
  });
});
