/** A recognised token of the provider. */
export interface Token {
  text: string;
  is_final: boolean;
}

/** A line of dictated text: final lines are settled, a non-final one is a provisional tail. */
export interface Line {
  text: string;
  isFinal: boolean;
}

/** Tokens that close a line instead of adding text. */
const CONTROL = new Set(['<end>', '<fin>']);

/**
 * Turns the provider's token batches into lines: final tokens gather into the
 * current line until a control token closes it; the line's final text with the
 * batch's non-final tail is shown as a provisional line while it changes.
 */
export class LineAssembler {
  private finals = '';
  private shown = '';

  feed(tokens: readonly Token[]): Line[] {
    const out: Line[] = [];
    let tail = '';
    for (const token of tokens) {
      const text = typeof token.text === 'string' ? token.text : '';
      if (token.is_final) {
        if (CONTROL.has(text)) this.close(out);
        else this.finals += text;
      } else if (!CONTROL.has(text)) {
        tail += text;
      }
    }
    const provisional = (this.finals + tail).trim();
    if (provisional !== '' && provisional !== this.shown) {
      out.push({ text: provisional, isFinal: false });
      this.shown = provisional;
    } else if (provisional === '' && this.shown !== '') {
      out.push({ text: '', isFinal: true });
      this.shown = '';
    }
    return out;
  }

  /** Closes the current line. */
  flush(): Line[] {
    const out: Line[] = [];
    this.close(out);
    return out;
  }

  private close(out: Line[]): void {
    const text = this.finals.trim();
    if (text !== '') out.push({ text, isFinal: true });
    else if (this.shown !== '') out.push({ text: '', isFinal: true });
    this.finals = '';
    this.shown = '';
  }
}
