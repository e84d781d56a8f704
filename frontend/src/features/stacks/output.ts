// A job's output drawn only where its box shows it: every line is one row of a fixed height, so
// where each line sits is known without asking the engine. A selection is kept as line and
// column positions in the whole output, so it survives the rows that scroll out of the page,
// and a copy takes every line it covers.

export const LINE_PX = 17;
/** Rows drawn beyond the box on either side: a small scroll needs no new text. */
export const OVERSCAN = 30;

export interface Span { first: number; last: number }
export interface Pos { line: number; col: number }
export interface Chosen { anchor: Pos; focus: Pos }

/** The rows to draw for a box scrolled to `top` and `height` tall; kept at the end, the last ones. */
export function rowsFor(count: number, top: number, height: number, atEnd: boolean): Span {
  const at = atEnd ? Math.max(0, count * LINE_PX - height) : Math.max(0, top);
  const first = Math.max(0, Math.floor(at / LINE_PX) - OVERSCAN);
  const last = Math.min(count, Math.ceil((at + height) / LINE_PX) + OVERSCAN);
  return { first, last: Math.max(first, last) };
}

/** The drawn text: the rows of the span, one a line. */
export const drawnText = (lines: readonly string[], s: Span) => lines.slice(s.first, s.last).join('\n');

/** The position in the whole output of an offset in the drawn text. */
export function posOf(lines: readonly string[], s: Span, offset: number): Pos {
  let line = s.first;
  let rest = Math.max(0, offset);
  while (line < s.last - 1 && rest > lines[line].length) {
    rest -= lines[line].length + 1;
    line++;
  }
  return { line, col: Math.min(rest, lines[line]?.length ?? 0) };
}

/** The offset in the drawn text of a position, held to the span's ends when it lies outside. */
export function offsetOf(lines: readonly string[], s: Span, p: Pos): number {
  if (s.last <= s.first) return 0;
  if (p.line < s.first) return 0;
  let off = 0;
  const end = Math.min(p.line, s.last);
  for (let i = s.first; i < end; i++) off += lines[i].length + 1;
  if (p.line >= s.last) return off - 1;
  return off + Math.min(p.col, lines[p.line].length);
}

const before = (a: Pos, b: Pos) => a.line < b.line || (a.line === b.line && a.col < b.col);

/** The text between two positions of the whole output, in reading order. */
export function chosenText(lines: readonly string[], c: Chosen): string {
  const [a, b] = before(c.focus, c.anchor) ? [c.focus, c.anchor] : [c.anchor, c.focus];
  if (a.line >= lines.length) return '';
  if (a.line === b.line) return lines[a.line].slice(a.col, b.col);
  const out = [lines[a.line].slice(a.col)];
  for (let i = a.line + 1; i < Math.min(b.line, lines.length); i++) out.push(lines[i]);
  if (b.line < lines.length) out.push(lines[b.line].slice(0, b.col));
  return out.join('\n');
}

/**
 * A selection read from the page, in whole-output positions. An end the engine holds at an edge
 * of the drawn rows (where a redraw put it) keeps the position it had beyond that edge.
 */
export function merge(prev: Chosen | null, s: Span, lines: readonly string[], anchorOff: number, focusOff: number, drawnLength: number): Chosen {
  const keep = (old: Pos | undefined, off: number): Pos => {
    if (old && off === 0 && old.line < s.first) return old;
    if (old && off === drawnLength && old.line >= s.last) return old;
    return posOf(lines, s, off);
  };
  return { anchor: keep(prev?.anchor, anchorOff), focus: keep(prev?.focus, focusOff) };
}
