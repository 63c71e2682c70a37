import { describe, expect, it } from 'vitest';
import { DraftMerger } from '@/features/dictation/draft-merger';
import { FRAME_SAMPLES, FrameEncoder, toInt16 } from '@/features/dictation/frame-encoder';
import { LineAssembler, type Line, type Token } from '@/features/dictation/line-assembler';
import { contextTerms, languageHints, MAX_TERMS } from '@/features/dictation/options';
import { scopeKey, scopeKind } from '@/features/chat/scope';

/** The 16-bit samples of every frame the encoder emits for `input` at `rate`, after finishing. */
function encode(rate: number, batches: number[][]): { frames: Int16Array[] } {
  const frames: Int16Array[] = [];
  const encoder = new FrameEncoder(rate, (f) => frames.push(new Int16Array(f.slice(0))));
  for (const b of batches) encoder.push(Float32Array.from(b));
  encoder.finish();
  return { frames };
}

const all = (frames: Int16Array[]) => frames.flatMap((f) => [...f]);

describe('frame encoder', () => {
  it.each([
    // 48 kHz: one output per 3 inputs, the mean of the three.
    { rate: 48_000, input: [0.3, 0.3, 0.3, -0.6, -0.6, -0.6], out: [toInt16(0.3), toInt16(-0.6)] },
    // 44.1 kHz: groups of 3, 3, 3, 3 and then 2 inputs.
    {
      rate: 44_100,
      input: [0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.3, 0.3, 0.3, 0.4, 0.4, 0.4, 0.5, 0.5],
      out: [0.1, 0.2, 0.3, 0.4, 0.5].map(toInt16),
    },
    // 8 kHz (rate below 16 kHz): every input gives one mean and one repeat of it.
    { rate: 8_000, input: [0.5, -0.25], out: [0.5, 0.5, -0.25, -0.25].map(toInt16) },
  ])('averages boxes at $rate Hz', ({ rate, input, out }) => {
    expect(all(encode(rate, [input]).frames)).toEqual(out);
  });

  it('uses exactly 441 samples of 44.1 kHz for 160 outputs, however the batches fall', () => {
    const frames: Int16Array[] = [];
    const encoder = new FrameEncoder(44_100, (f) => frames.push(new Int16Array(f)));
    // 441 × 40 = 17,640 samples → 6,400 outputs: three full frames and 640 held back.
    let given = 0;
    for (const size of [2048, 7, 441, 1000, 5000, 9144]) {
      encoder.push(new Float32Array(size).fill(0.25));
      given += size;
    }
    expect(given).toBe(441 * 40);
    expect(frames.map((f) => f.length)).toEqual([FRAME_SAMPLES, FRAME_SAMPLES, FRAME_SAMPLES]);
    // One more sample would not complete an output: 441 inputs map to 160 outputs exactly.
    encoder.push(new Float32Array(1).fill(0.25));
    encoder.finish();
    expect(frames.at(-1)!.length).toBe(6_400 - 3 * FRAME_SAMPLES);
  });

  it.each([
    [1, 32_767], [1.5, 32_767], [-1, -32_768], [-7, -32_768], [0.5, 16_384], [-0.5, -16_384], [0, 0], [NaN, 0],
  ])('clamps and scales %s to %s', (sample, int) => {
    expect(toInt16(sample)).toBe(int);
  });

  it('writes little-endian frames of 1,920 samples and a shorter last one on finishing', () => {
    const bytes: Uint8Array[] = [];
    const encoder = new FrameEncoder(16_000, (f) => bytes.push(new Uint8Array(f)));
    encoder.push(new Float32Array(FRAME_SAMPLES + 2).fill(-1));
    expect(bytes.length).toBe(1);
    encoder.finish();
    encoder.finish();
    expect(bytes.map((b) => b.length)).toEqual([FRAME_SAMPLES * 2, 4]);
    // −32,768 is 0x8000: low byte first.
    expect([...bytes[1]!]).toEqual([0x00, 0x80, 0x00, 0x80]);
  });
});

const tok = (text: string, is_final = true): Token => ({ text, is_final });
const fin = (text: string): Line => ({ text, isFinal: true });
const tail = (text: string): Line => ({ text, isFinal: false });

describe('line assembler', () => {
  it.each<{ name: string; batches: Token[][]; lines: Line[][]; flush?: Line[] }>([
    {
      name: 'provisional tails grow, then "<end>" settles the line',
      batches: [[tok('Hel', false)], [tok('Hello'), tok(' wor', false)], [tok(' world'), tok('<end>')]],
      lines: [[tail('Hel')], [tail('Hello wor')], [fin('Hello world')]],
    },
    {
      name: '"<fin>" closes a line and a new tail starts after it in the same batch',
      batches: [[tok('One'), tok('<fin>'), tok('Two', false)]],
      lines: [[fin('One'), tail('Two')]],
    },
    {
      name: 'an unchanged provisional text is not repeated',
      batches: [[tok('Same', false)], [tok('Same', false)]],
      lines: [[tail('Same')], []],
    },
    {
      name: 'a shown tail that disappears is cleared with an empty final line',
      batches: [[tok('uh', false)], []],
      lines: [[tail('uh')], [fin('')]],
    },
    {
      name: 'a close with nothing final after a shown tail clears it; non-final control tokens are no text',
      batches: [[tok('maybe', false)], [tok('<end>'), tok('<end>', false)]],
      lines: [[tail('maybe')], [fin('')]],
    },
    {
      name: 'flushing settles the final tokens of an open line',
      batches: [[tok(' Open '), tok('line', false)]],
      lines: [[tail('Open line')]],
      flush: [fin('Open')],
    },
    {
      name: 'flushing with nothing shown emits nothing',
      batches: [[tok('Done'), tok('<end>')]],
      lines: [[fin('Done')]],
      flush: [],
    },
  ])('$name', ({ batches, lines, flush }) => {
    const assembler = new LineAssembler();
    expect(batches.map((b) => assembler.feed(b))).toEqual(lines);
    if (flush) expect(assembler.flush()).toEqual(flush);
  });
});

/** Runs merge steps: a line from the provider, or the user setting the draft. */
type Step = { line: Line } | { user: string };

function merge(start: string, steps: Step[]): string {
  const merger = new DraftMerger(start);
  let draft = start;
  for (const step of steps) draft = 'user' in step ? step.user : merger.merge(step.line, draft);
  return draft;
}

describe('draft merger', () => {
  it.each<{ name: string; start: string; steps: Step[]; draft: string }>([
    {
      name: 'dictation follows typed text with one space; provisional words are replaced',
      start: 'Hi',
      steps: [{ line: tail('what') }, { line: tail('what was') }, { line: fin('What was decided?') }, { line: tail('and') }],
      draft: 'Hi What was decided? and',
    },
    {
      name: 'no extra space after a head that ends in whitespace, none before an empty head',
      start: 'Hi ',
      steps: [{ line: fin('there') }],
      draft: 'Hi there',
    },
    {
      name: 'typing before the dictated text keeps both',
      start: '',
      steps: [{ line: fin('budget for March') }, { user: 'Tell me the budget for March' }, { line: tail('please') }],
      draft: 'Tell me the budget for March please',
    },
    {
      name: 'editing inside the dictated text makes a new head and continues without repeating',
      start: 'Q:',
      steps: [{ line: tail('who owns') }, { user: 'Q: who really owns' }, { line: fin('who owns the launch') }],
      draft: 'Q: who really owns the launch',
    },
    {
      name: 'a line of only punctuation adds nothing',
      start: 'Hello',
      steps: [{ line: fin('?!') }, { line: fin(' … ') }],
      draft: 'Hello',
    },
    {
      name: 'an empty final line removes the provisional text',
      start: 'Hello',
      steps: [{ line: tail('umm') }, { line: fin('') }],
      draft: 'Hello',
    },
    {
      name: 'punctuation replacing a provisional line removes it',
      start: '',
      steps: [{ line: fin('First.') }, { line: tail('uh') }, { line: fin('.') }, { line: fin('Second') }],
      draft: 'First. Second',
    },
  ])('$name', ({ start, steps, draft }) => {
    expect(merge(start, steps)).toBe(draft);
  });
});

describe('dictation options', () => {
  it.each([
    { preferred: ['en-US', 'de-CH', 'en-GB', 'ko-KR', 'PT-br', 'zh-Hant-TW'], hints: ['en', 'de', 'pt', 'zh'] },
    { preferred: ['sv', 'ko'], hints: [] },
    { preferred: [], hints: [] },
  ])('hints of $preferred', ({ preferred, hints }) => {
    expect(languageHints(preferred)).toEqual(hints);
  });

  it.each([
    { knowledge: [' Acme ', 'ACME', '', '  ', 'Roadmap'], terms: ['Acme', 'Roadmap', 'Brunq'] },
    { knowledge: ['brunq', 'Q3'], terms: ['brunq', 'Q3'] },
    { knowledge: [], terms: ['Brunq'] },
  ])('terms of $knowledge', ({ knowledge, terms }) => {
    expect(contextTerms(knowledge)).toEqual(terms);
  });

  it('keeps at most 500 terms, the first ones', () => {
    const many = Array.from({ length: 600 }, (_, i) => `term ${i}`);
    const terms = contextTerms(many);
    expect(terms.length).toBe(MAX_TERMS);
    expect(terms.at(-1)).toBe('term 499');
    expect(contextTerms(many.slice(0, 499)).at(-1)).toBe('Brunq');
  });
});

describe('chat scope', () => {
  it.each([
    {
      a: { folder_ids: ['f2', 'f1'], meeting_ids: [], since: null, until: null },
      b: { until: null, since: null, meeting_ids: [], folder_ids: ['f1', 'f2'] },
      same: true,
    },
    { a: { folder_ids: [], meeting_ids: ['m1'], since: null, until: null }, b: { meeting_ids: ['m1'] }, same: true },
    { a: { folder_ids: [], meeting_ids: ['m1'], since: '2026-01-01', until: null }, b: { meeting_ids: ['m1'] }, same: false },
    { a: { folder_ids: ['x'], meeting_ids: [], since: null, until: null }, b: { meeting_ids: ['x'] }, same: false },
  ])('normal forms of $a and $b are equal: $same', ({ a, b, same }) => {
    expect(scopeKey(a) === scopeKey(b)).toBe(same);
  });

  it('writes the keys in their fixed order', () => {
    expect(scopeKey({ until: '2026-02-01', meeting_ids: ['b', 'a'], folder_ids: ['z'] }))
      .toBe('{"folder_ids":["z"],"meeting_ids":["a","b"],"since":null,"until":"2026-02-01"}');
  });

  it.each([
    [{ meeting_ids: ['m'], folder_ids: ['f'] }, 'meeting'],
    [{ folder_ids: ['f'] }, 'folder'],
    [{}, 'all'],
  ] as const)('names %j for analytics as %s', (scope, kind) => {
    expect(scopeKind(scope)).toBe(kind);
  });
});
