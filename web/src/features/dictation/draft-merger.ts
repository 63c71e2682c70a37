import type { Line } from './line-assembler';

/** Text that holds a letter, a combining mark or a digit; anything else (punctuation, spaces) counts as empty. */
const CONTENT = /[\p{L}\p{M}\p{N}]/u;

/**
 * Merges dictated lines into a draft the user may edit meanwhile. The draft is
 * head + dictated: head is what the user typed (before or around the
 * dictation), dictated the lines joined by single spaces.
 */
export class DraftMerger {
  private head: string;
  private lines: Line[] = [];
  /** The provisional text already kept in the head after the user edited the dictated part. */
  private alreadyShown: string | null = null;

  constructor(draft: string) {
    this.head = draft;
  }

  private dictated(): string {
    const joined = this.lines.map((l) => l.text).filter((t) => t !== '').join(' ');
    if (joined === '') return '';
    return this.head !== '' && !/\s$/u.test(this.head) ? ` ${joined}` : joined;
  }

  /** The new draft after `line`, given the session's current `draft`. */
  merge(line: Line, draft: string): string {
    const dictated = this.dictated();
    if (draft !== this.head + dictated) {
      if (dictated !== '' && draft.endsWith(dictated)) {
        this.head = draft.slice(0, draft.length - dictated.length);
      } else {
        const provisional = this.lines.at(-1);
        if (provisional && !provisional.isFinal && provisional.text !== '') this.alreadyShown = provisional.text;
        this.head = draft;
        this.lines = [];
      }
    }

    let text = line.text.trim();
    if (this.alreadyShown !== null && text.startsWith(this.alreadyShown)) {
      text = text.slice(this.alreadyShown.length).trim();
    }
    if (line.isFinal) this.alreadyShown = null;
    if (!CONTENT.test(text)) text = '';

    const last = this.lines.at(-1);
    if (last && !last.isFinal) {
      if (text === '' && line.isFinal) this.lines.pop();
      else this.lines[this.lines.length - 1] = { text, isFinal: line.isFinal };
    } else if (text !== '') {
      this.lines.push({ text, isFinal: line.isFinal });
    }
    return this.head + this.dictated();
  }
}
