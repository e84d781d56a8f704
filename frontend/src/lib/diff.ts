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

export function lineDiff(oldText: string | null | undefined, newText: string | null | undefined): DiffLine[] {
  const A = splitLines(oldText);
  const B = splitLines(newText);
  let p = 0;
  while (p < A.length && p < B.length && A[p] === B[p]) p++;
  let s = 0;
  while (s < A.length - p && s < B.length - p && A[A.length - 1 - s] === B[B.length - 1 - s]) s++;

  const out: DiffLine[] = [];
  for (let i = 0; i < p; i++) out.push({ kind: 'same', text: A[i], a: i + 1, b: i + 1 });

  const m = A.length - p - s;
  const n = B.length - p - s;
  if (m * n > MAX_CELLS) {
    for (let i = 0; i < m; i++) out.push({ kind: 'del', text: A[p + i], a: p + i + 1 });
    for (let j = 0; j < n; j++) out.push({ kind: 'add', text: B[p + j], b: p + j + 1 });
  } else {
    const w = n + 1;
    const t = new Uint32Array((m + 1) * w);
    for (let i = m - 1; i >= 0; i--) {
      for (let j = n - 1; j >= 0; j--) {
        t[i * w + j] = A[p + i] === B[p + j]
          ? t[(i + 1) * w + j + 1] + 1
          : Math.max(t[(i + 1) * w + j], t[i * w + j + 1]);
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
    }
  }
  for (let k = 0; k < s; k++) {
    const ai = A.length - s + k;
    const bi = B.length - s + k;
    out.push({ kind: 'same', text: A[ai], a: ai + 1, b: bi + 1 });
  }
  return out;
}

export function diffHunks(lines: DiffLine[], context = 3): Hunk[] {
  const marked = new Uint8Array(lines.length);
  lines.forEach((l, i) => {
    if (l.kind === 'same') return;
    const lo = Math.max(0, i - context);
    const hi = Math.min(lines.length - 1, i + context);
    for (let k = lo; k <= hi; k++) marked[k] = 1;
  });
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

export function countChanges(lines: DiffLine[]): { add: number; del: number } {
  let add = 0;
  let del = 0;
  for (const l of lines) {
    if (l.kind === 'add') add++;
    else if (l.kind === 'del') del++;
  }
  return { add, del };
}
