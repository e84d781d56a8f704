// Line diff of two texts: common prefix and suffix cut first, then an LCS alignment of the
// middle, bounded to 4,000,000 table cells (beyond that: all deletions, then all additions).

export interface DiffLine {
  kind: 'same' | 'add' | 'del';
  text: string;
  a?: number;
  b?: number;
}

export type Hunk = { lines: DiffLine[] } | { skipped: number };

export const MAX_CELLS = 4_000_000;

function splitLines(t: string | null | undefined): string[] {
  if (!t) return [];
  const body = t.endsWith('\n') ? t.slice(0, -1) : t;
  return body.split('\n');
}

// The work comes as steps: the callers that must not block the page for long run a few steps
// at a time between other work; lineDiff and diffHunks run them all at once.
type Steps<T> = Generator<void, T, void>;
const PAUSE_EVERY = 2000;

function run<T>(g: Steps<T>): T {
  for (;;) {
    const r = g.next();
    if (r.done) return r.value;
  }
}

function* lineDiffSteps(oldText: string | null | undefined, newText: string | null | undefined): Steps<DiffLine[]> {
  const A = splitLines(oldText);
  const B = splitLines(newText);
  let work = A.length + B.length;
  let p = 0;
  while (p < A.length && p < B.length && A[p] === B[p]) p++;
  let s = 0;
  while (s < A.length - p && s < B.length - p && A[A.length - 1 - s] === B[B.length - 1 - s]) s++;
  if (work > PAUSE_EVERY) {
    work = 0;
    yield;
  }

  const out: DiffLine[] = [];
  for (let i = 0; i < p; i++) {
    out.push({ kind: 'same', text: A[i], a: i + 1, b: i + 1 });
    if (++work === PAUSE_EVERY) {
      work = 0;
      yield;
    }
  }

  const m = A.length - p - s;
  const n = B.length - p - s;
  if (m * n > MAX_CELLS) {
    for (let i = 0; i < m; i++) {
      out.push({ kind: 'del', text: A[p + i], a: p + i + 1 });
      if (++work === PAUSE_EVERY) {
        work = 0;
        yield;
      }
    }
    for (let j = 0; j < n; j++) {
      out.push({ kind: 'add', text: B[p + j], b: p + j + 1 });
      if (++work === PAUSE_EVERY) {
        work = 0;
        yield;
      }
    }
  } else {
    const w = n + 1;
    const t = new Uint32Array((m + 1) * w);
    // A table cell costs far less than a line: pause after about fifty lines' worth of them.
    let cells = 0;
    for (let i = m - 1; i >= 0; i--) {
      for (let j = n - 1; j >= 0; j--) {
        t[i * w + j] = A[p + i] === B[p + j]
          ? t[(i + 1) * w + j + 1] + 1
          : Math.max(t[(i + 1) * w + j], t[i * w + j + 1]);
      }
      cells += n;
      if (cells >= PAUSE_EVERY * 50) {
        cells = 0;
        yield;
      }
    }
    let i = 0;
    let j = 0;
    while (i < m || j < n) {
      if (i < m && j < n && A[p + i] === B[p + j]) {
        out.push({ kind: 'same', text: A[p + i], a: p + i + 1, b: p + j + 1 });
        i++;
        j++;
      } else if (j < n && (i >= m || t[i * w + j + 1] >= t[(i + 1) * w + j])) {
        out.push({ kind: 'add', text: B[p + j], b: p + j + 1 });
        j++;
      } else {
        out.push({ kind: 'del', text: A[p + i], a: p + i + 1 });
        i++;
      }
      if (++work === PAUSE_EVERY) {
        work = 0;
        yield;
      }
    }
  }
  for (let k = 0; k < s; k++) {
    const ai = A.length - s + k;
    const bi = B.length - s + k;
    out.push({ kind: 'same', text: A[ai], a: ai + 1, b: bi + 1 });
    if (++work === PAUSE_EVERY) {
      work = 0;
      yield;
    }
  }
  return out;
}

export function lineDiff(oldText: string | null | undefined, newText: string | null | undefined): DiffLine[] {
  return run(lineDiffSteps(oldText, newText));
}

function* diffHunksSteps(lines: DiffLine[], context = 3): Steps<Hunk[]> {
  // A line is kept when a change lies within `context` lines of it: the distance to the last
  // change before it, then to the next one after it.
  const marked = new Uint8Array(lines.length);
  let last = -Infinity;
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].kind !== 'same') last = i;
    if (i - last <= context) marked[i] = 1;
    if (i % PAUSE_EVERY === PAUSE_EVERY - 1) yield;
  }
  let next = Infinity;
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i].kind !== 'same') next = i;
    if (next - i <= context) marked[i] = 1;
    if (i % PAUSE_EVERY === 0) yield;
  }
  const out: Hunk[] = [];
  let i = 0;
  while (i < lines.length) {
    const start = i;
    if (marked[i]) {
      while (i < lines.length && marked[i]) i++;
      out.push({ lines: lines.slice(start, i) });
    } else {
      while (i < lines.length && !marked[i]) i++;
      out.push({ skipped: i - start });
    }
  }
  return out;
}

export function diffHunks(lines: DiffLine[], context = 3): Hunk[] {
  return run(diffHunksSteps(lines, context));
}

/** What the diff view draws: the lines, their counts, and the rows of the changes with folds. */
export interface PreparedDiff {
  lines: DiffLine[];
  counts: { add: number; del: number };
  rows: (DiffLine | { skipped: number })[];
}

export function* prepareDiffSteps(oldText: string | null | undefined, newText: string | null | undefined): Steps<PreparedDiff> {
  const lines = yield* lineDiffSteps(oldText, newText);
  const counts = countChanges(lines);
  yield;
  const rows: PreparedDiff['rows'] = [];
  for (const h of yield* diffHunksSteps(lines)) {
    if ('skipped' in h) rows.push(h);
    else for (const l of h.lines) rows.push(l);
  }
  return { lines, counts, rows };
}

export function countChanges(lines: DiffLine[]): { add: number; del: number } {
  let add = 0;
  let del = 0;
  for (const l of lines) {
    if (l.kind === 'add') add++;
    else if (l.kind === 'del') del++;
  }
  return { add, del };
}
