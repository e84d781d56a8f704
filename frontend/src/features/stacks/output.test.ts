import { describe, expect, it } from 'vitest';
import { chosenText, drawnText, LINE_PX, merge, offsetOf, OVERSCAN, posOf, rowsFor } from './output';

const lines = Array.from({ length: 1000 }, (_, i) => `line ${i}`);

describe('the output rows drawn', () => {
  it('draws the rows in view and a few either side', () => {
    expect(rowsFor(1000, 100 * LINE_PX, 10 * LINE_PX, false)).toEqual({ first: 100 - OVERSCAN, last: 110 + OVERSCAN });
    expect(rowsFor(1000, 0, 10 * LINE_PX, false)).toEqual({ first: 0, last: 10 + OVERSCAN });
    expect(rowsFor(5, 0, 260, false)).toEqual({ first: 0, last: 5 });
    expect(rowsFor(0, 0, 260, true)).toEqual({ first: 0, last: 0 });
  });

  it('kept at the end, draws the last rows whatever the scroll says', () => {
    expect(rowsFor(1000, 0, 10 * LINE_PX, true)).toEqual({ first: 990 - OVERSCAN, last: 1000 });
  });

  it('joins the drawn rows one a line', () => {
    expect(drawnText(lines, { first: 3, last: 6 })).toBe('line 3\nline 4\nline 5');
  });
});

describe('a selection in the output', () => {
  const span = { first: 10, last: 13 };
  const text = drawnText(lines, span);

  it('turns offsets in the drawn text into lines and columns, and back', () => {
    for (let off = 0; off <= text.length; off++) {
      const p = posOf(lines, span, off);
      expect(offsetOf(lines, span, p)).toBe(off);
    }
    expect(posOf(lines, span, 0)).toEqual({ line: 10, col: 0 });
    expect(posOf(lines, span, 7)).toEqual({ line: 10, col: 7 });
    expect(posOf(lines, span, 8)).toEqual({ line: 11, col: 0 });
    expect(posOf(lines, span, text.length)).toEqual({ line: 12, col: 7 });
  });

  it('holds a position outside the drawn rows to their ends', () => {
    expect(offsetOf(lines, span, { line: 2, col: 3 })).toBe(0);
    expect(offsetOf(lines, span, { line: 500, col: 3 })).toBe(text.length);
  });

  it('copies every line it covers, drawn or not, in reading order', () => {
    expect(chosenText(lines, { anchor: { line: 1, col: 5 }, focus: { line: 3, col: 4 } })).toBe('1\nline 2\nline');
    expect(chosenText(lines, { anchor: { line: 3, col: 4 }, focus: { line: 1, col: 5 } })).toBe('1\nline 2\nline');
    expect(chosenText(lines, { anchor: { line: 7, col: 2 }, focus: { line: 7, col: 6 } })).toBe('ne 7');
    const all = chosenText(lines, { anchor: { line: 0, col: 0 }, focus: { line: 999, col: 8 } });
    expect(all).toBe(lines.join('\n'));
  });

  it('keeps an end the redraw held at an edge where it was beyond it', () => {
    const prev = { anchor: { line: 2, col: 1 }, focus: { line: 11, col: 2 } };
    // The anchor sits at the drawn rows' start because it lies above them; the focus moved.
    expect(merge(prev, span, lines, 0, 10, text.length)).toEqual({ anchor: { line: 2, col: 1 }, focus: { line: 11, col: 2 } });
    const below = { anchor: { line: 900, col: 4 }, focus: { line: 11, col: 2 } };
    expect(merge(below, span, lines, text.length, 8, text.length)).toEqual({ anchor: { line: 900, col: 4 }, focus: { line: 11, col: 0 } });
    // A fresh selection takes the positions as they are.
    expect(merge(null, span, lines, 0, 3, text.length)).toEqual({ anchor: { line: 10, col: 0 }, focus: { line: 10, col: 3 } });
  });
});
