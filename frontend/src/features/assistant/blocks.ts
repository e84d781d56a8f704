// A streamed answer cut into Markdown blocks as it grows, so that only its open last block is
// rendered again for each delta. A block ends at a blank line that is followed by a line
// starting in its first column, outside a fenced code block: such a line cannot continue a
// list item, an indented code block or a table, so each block renders as it would in the whole.

export interface Blocks {
  /** The text cut so far. */
  text: string;
  /** Where each finished block ends (the start of the next), ascending. */
  ends: number[];
  /** The start of the first line not yet read (lines are read once they are complete). */
  scanned: number;
  /** Inside a fenced code block: its fence, else "". */
  fence: string;
  /** The line read before `scanned` was blank. */
  blankBefore: boolean;
}

export const noBlocks = (): Blocks => ({ text: '', ends: [], scanned: 0, fence: '', blankBefore: false });

const fenceRe = /^ {0,3}(`{3,}|~{3,})/;

/**
 * The blocks of `text`, carried on from `b` when `text` only grew from `b.text` (the work is
 * then in proportion to what was added), else cut from the start.
 */
export function cut(b: Blocks, text: string): Blocks {
  const grown = text.length >= b.text.length && text.startsWith(b.text.slice(b.scanned), b.scanned) && sameHead(b, text);
  const s: Blocks = grown ? { ...b, ends: b.ends.slice() } : noBlocks();
  s.text = text;
  let i = s.scanned;
  for (;;) {
    const nl = text.indexOf('\n', i);
    if (nl < 0) break;
    const line = text.slice(i, nl);
    const blank = line.trim() === '';
    if (s.fence) {
      const m = fenceRe.exec(line);
      if (m && m[1][0] === s.fence[0] && m[1].length >= s.fence.length && line.trim() === m[1]) s.fence = '';
    } else {
      if (s.blankBefore && !blank && i > 0 && !/^\s/.test(line)) {
        const last = s.ends.length ? s.ends[s.ends.length - 1] : 0;
        if (i > last) s.ends.push(i);
      }
      const m = fenceRe.exec(line);
      if (m) s.fence = m[1];
    }
    s.blankBefore = !s.fence && blank;
    i = nl + 1;
  }
  s.scanned = i;
  return s;
}

// Cheap guard that the text read before is still the text's start: its first and last
// finished-block boundaries hold the same characters.
function sameHead(b: Blocks, text: string): boolean {
  if (!b.ends.length) return text.startsWith(b.text.slice(0, Math.min(64, b.text.length)));
  const e = b.ends[b.ends.length - 1];
  return text.slice(Math.max(0, e - 64), e) === b.text.slice(Math.max(0, e - 64), e) && text.startsWith(b.text.slice(0, Math.min(64, e)));
}

/** The texts of the blocks: the finished ones, then the open last one (possibly empty). */
export function blockTexts(b: Blocks): string[] {
  const out: string[] = [];
  let from = 0;
  for (const e of b.ends) {
    out.push(b.text.slice(from, e));
    from = e;
  }
  out.push(b.text.slice(from));
  return out;
}
