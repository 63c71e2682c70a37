/**
 * The answer text of a turn as a tree: source markers that cite the turn's
 * sources, and inline marks (bold, italic, code). Rendered as DOM nodes; the
 * text is never read as markup.
 */

export type AnswerNode =
  | { kind: 'text'; text: string }
  | { kind: 'bold' | 'italic'; children: AnswerNode[] }
  | { kind: 'code'; text: string }
  | { kind: 'sources'; numbers: number[] };

const MARKER = /\[\s*\d+\s*(?:,\s*\d+\s*)*\]/g;
const WORD = /[\p{L}\p{N}]/u;
const SPACE = /\s/u;

const isWord = (c: string | undefined) => c !== undefined && WORD.test(c);
const isSpace = (c: string | undefined) => c !== undefined && SPACE.test(c);

/** A mark may open at `i` (width `w`): not inside a word, not followed by a space. */
function opens(text: string, i: number, w: number): boolean {
  return !isWord(text[i - 1]) && text[i + w] !== undefined && !isSpace(text[i + w]);
}

/** A mark may close at `j`: not preceded by a space, not followed by a word. */
function closes(text: string, j: number, w: number): boolean {
  return !isSpace(text[j - 1]) && !isWord(text[j + w]);
}

function findClose(text: string, mark: string, from: number): number {
  const w = mark.length;
  for (let j = from; j <= text.length - w; j++) {
    if (mark === '*' && text.startsWith('**', j)) {
      j++;
      continue;
    }
    if (text.startsWith(mark, j) && closes(text, j, w)) return j;
  }
  return -1;
}

function push(out: AnswerNode[], text: string): void {
  if (text === '') return;
  const last = out.at(-1);
  if (last?.kind === 'text') last.text += text;
  else out.push({ kind: 'text', text });
}

/** Inline marks of a text without source markers. */
export function parseMarks(text: string): AnswerNode[] {
  const out: AnswerNode[] = [];
  let i = 0;
  let plain = '';
  while (i < text.length) {
    const c = text[i]!;
    if (c === '`') {
      const end = text.indexOf('`', i + 1);
      if (end > i + 1) {
        push(out, plain);
        plain = '';
        out.push({ kind: 'code', text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    } else if (c === '*' || c === '_') {
      const mark = c === '*' && text.startsWith('**', i) ? '**' : c;
      if (opens(text, i, mark.length)) {
        const end = findClose(text, mark, i + mark.length + 1);
        if (end > 0) {
          push(out, plain);
          plain = '';
          out.push({ kind: mark === '**' ? 'bold' : 'italic', children: parseMarks(text.slice(i + mark.length, end)) });
          i = end + mark.length;
          continue;
        }
      }
      plain += mark;
      i += mark.length;
      continue;
    }
    plain += c;
    i++;
  }
  push(out, plain);
  return out;
}

/**
 * The whole answer: a marker becomes a sources node only when every number in
 * it is one of `citations`; otherwise it stays text.
 */
export function parseAnswer(text: string, citations: ReadonlySet<number>): AnswerNode[] {
  const out: AnswerNode[] = [];
  let segment = '';
  let last = 0;
  for (const m of text.matchAll(MARKER)) {
    const numbers = m[0].slice(1, -1).split(',').map((n) => Number(n.trim()));
    if (!numbers.every((n) => citations.has(n))) continue;
    segment += text.slice(last, m.index);
    for (const node of parseMarks(segment)) out.push(node);
    segment = '';
    out.push({ kind: 'sources', numbers });
    last = m.index + m[0].length;
  }
  segment += text.slice(last);
  for (const node of parseMarks(segment)) out.push(node);
  return out;
}

/** A source position: minutes, ":" and two-digit seconds (125,000 ms → "2:05"). */
export function sourceTime(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
