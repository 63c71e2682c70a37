import { describe, expect, it } from 'vitest';
import { parseAnswer, sourceTime, type AnswerNode } from '@/features/chat/answer';

const text = (t: string): AnswerNode => ({ kind: 'text', text: t });
const bold = (...children: AnswerNode[]): AnswerNode => ({ kind: 'bold', children });
const italic = (...children: AnswerNode[]): AnswerNode => ({ kind: 'italic', children });

describe('answer markup', () => {
  it.each<[string, string, number[], AnswerNode[]]>([
    ['a marker without its citation stays text', 'See [2].', [1], [text('See [2].')]],
    ['a marker with every number cited becomes sources', 'Agreed [1, 3].', [1, 3],
      [text('Agreed '), { kind: 'sources', numbers: [1, 3] }, text('.')]],
    ['one uncited number keeps the whole marker', 'Agreed [1, 3].', [1], [text('Agreed [1, 3].')]],
    ['spaces inside a marker', 'x [ 2 ,1 ]', [1, 2], [text('x '), { kind: 'sources', numbers: [2, 1] }]],
    ['underscores inside words stay', 'call snake_case_name now', [], [text('call snake_case_name now')]],
    ['italic by underscores', 'a _b c_ d', [], [text('a '), italic(text('b c')), text(' d')]],
    ['a mark touching a space inside is no mark', 'a * b * c', [], [text('a * b * c')]],
    ['a closing mark after a space is no mark', 'a *b * c', [], [text('a *b * c')]],
    ['bold with nested italic and code', '**big _small_ `x`**', [],
      [bold(text('big '), italic(text('small')), text(' '), { kind: 'code', text: 'x' })]],
    ['italic with nested bold', '*a **b** c*', [], [italic(text('a '), bold(text('b')), text(' c'))]],
    ['code keeps its marks as text', 'run `a*b*c` here', [], [text('run '), { kind: 'code', text: 'a*b*c' }, text(' here')]],
    ['markup is text, never HTML', '<b>x</b> & y', [], [text('<b>x</b> & y')]],
    ['line breaks are kept', 'one\n\n**two**', [], [text('one\n\n'), bold(text('two'))]],
    ['an unclosed mark stays text', '**open', [], [text('**open')]],
  ])('%s', (_name, answer, cited, nodes) => {
    expect(parseAnswer(answer, new Set(cited))).toEqual(nodes);
  });

  it.each<[number, string]>([[0, '0:00'], [7_000, '0:07'], [125_000, '2:05'], [4_500_000, '75:00'], [-3, '0:00']])(
    'source time of %i ms is %s', (ms, shown) => {
      expect(sourceTime(ms)).toBe(shown);
    },
  );
});
