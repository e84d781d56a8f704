// A streamed answer cut into Markdown blocks as it grows, so that a delta renders only the open
// last block again. A block ends at a blank line that is followed by a line starting in its
// first column, outside a fenced code block: such a line cannot continue a list item, an
// indented code block or a table, so each block renders as it would in the whole text.
// Finished blocks are kept in groups of a fixed size, so a long answer draws as a few hundred
// unchanged groups rather than tens of thousands of blocks.
//
// The text comes in pieces and is never read whole: in a long answer each read of the whole
// would copy it.

export const GROUP = 100;

export interface Blocks {
  /** Finished blocks; a group is a new array whenever it changes, and fixed once full. */
  groups: string[][];
  /** The open last block. */
  open: string;
  /** Where in `open` the first line not yet read starts (lines are read once complete). */
  at: number;
  /** Inside a fenced code block: its fence, else "". */
  fence: string;
  /** The line read before `at` was blank. */
  blankBefore: boolean;
}

export const noBlocks = (): Blocks => ({ groups: [], open: '', at: 0, fence: '', blankBefore: false });

const fenceRe = /^ {0,3}(`{3,}|~{3,})/;

function finish(b: Blocks, text: string) {
  const last = b.groups[b.groups.length - 1];
  if (!last || last.length >= GROUP) b.groups.push([text]);
  else b.groups[b.groups.length - 1] = [...last, text];
}

/** Adds text at the end, in place; the work is in proportion to what was added. */
export function feed(b: Blocks, more: string): void {
  if (!more) return;
  let open = b.open + more;
  let i = b.at;
  for (;;) {
    const nl = open.indexOf('\n', i);
    if (nl < 0) break;
    const line = open.slice(i, nl);
    const blank = line.trim() === '';
    if (b.fence) {
      const m = fenceRe.exec(line);
      if (m && m[1][0] === b.fence[0] && m[1].length >= b.fence.length && line.trim() === m[1]) b.fence = '';
    } else {
      if (b.blankBefore && !blank && i > 0 && !/^\s/.test(line)) {
        finish(b, open.slice(0, i));
        open = open.slice(i);
        i = 0;
        continue;
      }
      const m = fenceRe.exec(line);
      if (m) b.fence = m[1];
    }
    b.blankBefore = !b.fence && blank;
    i = nl + 1;
  }
  // A line begun after a blank one closes the block at once: its first character decides.
  if (b.blankBefore && !b.fence && i > 0 && i < open.length && !/\s/.test(open[i])) {
    finish(b, open.slice(0, i));
    open = open.slice(i);
    i = 0;
    b.blankBefore = false;
  }
  b.open = open;
  b.at = i;
}

/** The texts of the blocks: the finished ones, then the open last one (when not empty). */
export function blockTexts(b: Blocks): string[] {
  const out = b.groups.flat();
  if (b.open) out.push(b.open);
  return out;
}
