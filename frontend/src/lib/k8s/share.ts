// A changed object usually differs from the version it replaces in a few fields (a status
// condition, an annotation, the resourceVersion). Taking the unchanged parts from the old
// version means the freshly parsed copies of them die at once, so the engine's collector
// neither moves them nor keeps them: at 1,000 changes a second that is most of its work.

type Tree = Record<string, unknown> | unknown[];

function isTree(v: unknown): v is Tree {
  return v !== null && typeof v === 'object';
}

/**
 * Replaces every part of `next` that equals the same part of `prev` by prev's, in place.
 * Returns whether the two were equal throughout. `next` itself is kept (callers tell
 * versions apart by identity), and `prev` is never changed: it may be on screen.
 */
export function adoptUnchanged(next: unknown, prev: unknown): boolean {
  if (!isTree(next) || !isTree(prev)) return next === prev;
  if (Array.isArray(next)) {
    if (!Array.isArray(prev)) return false;
    let same = next.length === prev.length;
    const n = Math.min(next.length, prev.length);
    for (let i = 0; i < n; i++) {
      const x = next[i];
      const y = prev[i];
      if (x === y) continue;
      if (isTree(x) && isTree(y) && adoptUnchanged(x, y)) next[i] = y;
      else same = false;
    }
    return same;
  }
  if (Array.isArray(prev)) return false;
  const p = prev as Record<string, unknown>;
  let same = true;
  let keys = 0;
  // for…in: no array of keys per object (parsed objects have no inherited keys).
  for (const k in next) {
    keys++;
    const x = next[k];
    const y = p[k];
    if (x === y) {
      if (y === undefined && !(k in p)) same = false;
      continue;
    }
    if (isTree(x) && isTree(y) && adoptUnchanged(x, y)) next[k] = y;
    else same = false;
  }
  if (same) for (const _ in p) if (--keys < 0) return false;
  return same;
}
