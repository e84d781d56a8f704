// Reading JSON text in place, for the few values that are cheaper kept as text than parsed: a
// busy log stream's lines would otherwise each become an object and four strings, only to be
// copied into bytes and dropped.

/** The index of the first character at or after `i` that is no JSON white space. */
export function skipSpace(s: string, i: number): number {
  for (;;) {
    const c = s.charCodeAt(i);
    if (c === 32 || c === 10 || c === 13 || c === 9) i++;
    else return i;
  }
}

function hex(s: string, i: number): number {
  let v = 0;
  for (let k = i; k < i + 4; k++) {
    const c = s.charCodeAt(k);
    const d = c >= 48 && c <= 57 ? c - 48 : c >= 97 && c <= 102 ? c - 87 : c >= 65 && c <= 70 ? c - 55 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

/**
 * Walks the JSON list from `from` to `to` of `s`, white space around it allowed: `item(s, i)` gets
 * each element's start and returns the index just past it, or -1 when it is none. Whether the
 * list was whole; false as soon as anything is off, its elements up to there walked.
 */
export function eachItem(s: string, from: number, to: number, item: (s: string, i: number) => number): boolean {
  let i = skipSpace(s, from);
  if (s.charCodeAt(i) !== 91) return false;
  i = skipSpace(s, i + 1);
  if (s.charCodeAt(i) !== 93) {
    for (;;) {
      const end = item(s, i);
      if (end < 0) return false;
      i = skipSpace(s, end);
      const c = s.charCodeAt(i);
      if (c === 93) break;
      if (c !== 44) return false;
      i = skipSpace(s, i + 1);
    }
  }
  return i + 1 === to || skipSpace(s, i + 1) === to;
}

const simple: Record<number, number> = { 34: 34, 92: 92, 47: 47, 98: 8, 102: 12, 110: 10, 114: 13, 116: 9 };

/** The index just past the string whose opening quote is at `i`, or -1 when it is no JSON
 * string (no end, a control character, an escape that JSON has not). */
export function stringEnd(s: string, i: number): number {
  const n = s.length;
  for (i++; i < n; i++) {
    const c = s.charCodeAt(i);
    if (c === 34) return i + 1;
    if (c === 92) {
      const e = s.charCodeAt(++i);
      if (e === 117) {
        if (hex(s, i + 1) < 0) return -1;
        i += 4;
      } else if (simple[e] === undefined) return -1;
    } else if (c < 32) return -1;
  }
  return -1;
}

const literals = ['true', 'false', 'null'];

/** The index just past the JSON value that starts at `i` (after white space), or -1 when the
 * text there is not one. Strings, nesting and literals are checked; numbers only loosely. */
export function valueEnd(s: string, i: number): number {
  i = skipSpace(s, i);
  const c = s.charCodeAt(i);
  if (c === 34) return stringEnd(s, i);
  if (c === 123 || c === 91) {
    const close = c === 123 ? 125 : 93;
    i = skipSpace(s, i + 1);
    if (s.charCodeAt(i) === close) return i + 1;
    for (;;) {
      if (c === 123) {
        if (s.charCodeAt(i) !== 34) return -1;
        i = skipSpace(s, stringEnd(s, i));
        if (i < 0 || s.charCodeAt(i) !== 58) return -1;
        i++;
      }
      i = valueEnd(s, i);
      if (i < 0) return -1;
      i = skipSpace(s, i);
      const d = s.charCodeAt(i);
      if (d === close) return i + 1;
      if (d !== 44) return -1;
      i = skipSpace(s, i + 1);
    }
  }
  for (const word of literals) if (s.startsWith(word, i)) return i + word.length;
  const from = i;
  for (;;) {
    const d = s.charCodeAt(i);
    // Digits, sign, point and exponent.
    if ((d >= 48 && d <= 57) || d === 45 || d === 43 || d === 46 || d === 101 || d === 69) i++;
    else break;
  }
  return i > from ? i : -1;
}

/** Whether the characters from `a` to `b` of `s` are the text `t`. */
export function sameText(s: string, a: number, b: number, t: string): boolean {
  if (b - a !== t.length) return false;
  for (let k = 0; k < t.length; k++) if (s.charCodeAt(a + k) !== t.charCodeAt(k)) return false;
  return true;
}

/**
 * Writes the UTF-8 of a JSON string's content (the characters between its quotes, from `a` to
 * `b`, a string `stringEnd` found whole) into `out` at `at`, and returns where it ended. A lone
 * surrogate becomes U+FFFD, as TextEncoder makes it. `out` needs room for 3 bytes per character.
 */
export function writeUtf8(s: string, a: number, b: number, out: Uint8Array, at: number): number {
  let p = at;
  for (let i = a; i < b; i++) {
    let c = s.charCodeAt(i);
    if (c === 92) {
      const e = s.charCodeAt(++i);
      if (e === 117) {
        c = hex(s, i + 1);
        i += 4;
      } else c = simple[e];
    }
    if (c < 0x80) {
      out[p++] = c;
      continue;
    }
    if (c < 0x800) {
      out[p++] = 0xc0 | (c >> 6);
      out[p++] = 0x80 | (c & 63);
      continue;
    }
    if (c >= 0xd800 && c <= 0xdbff) {
      // The low half may come as a character or as an escape.
      let lo = -1;
      let next = i;
      if (i + 1 < b) {
        if (s.charCodeAt(i + 1) === 92 && s.charCodeAt(i + 2) === 117) {
          lo = hex(s, i + 3);
          next = i + 6;
        } else {
          lo = s.charCodeAt(i + 1);
          next = i + 1;
        }
      }
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        const cp = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
        out[p++] = 0xf0 | (cp >> 18);
        out[p++] = 0x80 | ((cp >> 12) & 63);
        out[p++] = 0x80 | ((cp >> 6) & 63);
        out[p++] = 0x80 | (cp & 63);
        i = next;
        continue;
      }
      c = 0xfffd;
    } else if (c >= 0xdc00 && c <= 0xdfff) c = 0xfffd;
    out[p++] = 0xe0 | (c >> 12);
    out[p++] = 0x80 | ((c >> 6) & 63);
    out[p++] = 0x80 | (c & 63);
  }
  return p;
}
