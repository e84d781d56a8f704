// What a live list keeps of each object. At 30,000 pods the copies add up: the same image,
// label, node and timestamp texts arrive parsed anew in every object, and the managed-fields
// bookkeeping (a tree of small objects) is never read by the page: the YAML tab and every
// action fetch the object from the cluster.
import type { KObj } from './types';

// Texts longer than this are rarely shared and costly to look up.
const MAX_SHARED_LENGTH = 256;
// The pool is emptied when it grows this big, so texts seen once do not pile up.
export const POOL_LIMIT = 100_000;
// Values that differ in every object: never worth a pool entry.
const UNIQUE_KEYS = new Set(['uid', 'resourceVersion', 'containerID', 'podIP', 'startedAt', 'finishedAt']);

export class TextPool {
  private texts = new Map<string, string>();

  get size(): number {
    return this.texts.size;
  }

  /** The pool's copy of the text (the text itself when it is new). */
  share(s: string): string {
    if (s.length > MAX_SHARED_LENGTH) return s;
    const kept = this.texts.get(s);
    if (kept !== undefined) return kept;
    if (this.texts.size >= POOL_LIMIT) this.texts.clear();
    this.texts.set(s, s);
    return s;
  }

  private walk(v: unknown[] | Record<string, unknown>): void {
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        const x = v[i];
        if (typeof x === 'string') {
          const s = this.share(x);
          if (s !== x) v[i] = s;
        } else if (x !== null && typeof x === 'object') this.walk(x as Record<string, unknown>);
      }
      return;
    }
    // for…in rather than Object.keys: no array per object (parsed objects have no inherited keys).
    for (const k in v) {
      const x = v[k];
      if (typeof x === 'string') {
        if (UNIQUE_KEYS.has(k)) continue;
        const s = this.share(x);
        if (s !== x) v[k] = s;
      } else if (x !== null && typeof x === 'object') this.walk(x as Record<string, unknown>);
    }
  }

  /**
   * Slims an object in place as it enters a list, and returns it. With `ref` (the version it
   * replaces, or a sibling), every part equal to ref's is taken from ref and only the other parts'
   * texts are looked up in the pool: one walk, and most of an object's texts never reach the pool.
   * `ref` is never changed (it may be on screen).
   */
  slim(o: KObj, ref?: KObj | null): KObj {
    if (o === null || typeof o !== 'object') return o;
    const md = o.metadata;
    // Set rather than deleted: the object keeps its shape, and so its fast property reads.
    if (md && typeof md === 'object' && md.managedFields !== undefined) md.managedFields = undefined;
    if (ref !== null && ref !== undefined && ref !== o && typeof ref === 'object') this.adopt(o, ref);
    else this.walk(o);
    return o;
  }

  // As adoptUnchanged (share.ts), with the texts of the parts not taken from `prev` pooled.
  private adopt(next: unknown[] | Record<string, unknown>, prev: unknown[] | Record<string, unknown>): boolean {
    if (Array.isArray(next)) {
      if (!Array.isArray(prev)) {
        this.walk(next);
        return false;
      }
      let same = next.length === prev.length;
      for (let i = 0; i < next.length; i++) {
        const x = next[i];
        const y = i < prev.length ? prev[i] : undefined;
        if (x === y) {
          if (typeof y === 'string') next[i] = y;
          continue;
        }
        const trees = x !== null && typeof x === 'object' && y !== null && typeof y === 'object';
        if (trees && this.adopt(x as Record<string, unknown>, y as Record<string, unknown>)) {
          next[i] = y;
          continue;
        }
        same = false;
        if (typeof x === 'string') next[i] = this.share(x);
        else if (!trees && x !== null && typeof x === 'object') this.walk(x as Record<string, unknown>);
      }
      return same;
    }
    if (Array.isArray(prev)) {
      this.walk(next);
      return false;
    }
    const p = prev as Record<string, unknown>;
    let same = true;
    let keys = 0;
    for (const k in next) {
      keys++;
      const x = next[k];
      const y = p[k];
      if (x === y) {
        if (y === undefined && !(k in p)) same = false;
        else if (typeof y === 'string') next[k] = y;
        continue;
      }
      if (typeof x === 'string') {
        same = false;
        if (!UNIQUE_KEYS.has(k)) next[k] = this.share(x);
      } else if (x !== null && typeof x === 'object') {
        if (y !== null && typeof y === 'object' && this.adopt(x as Record<string, unknown>, y as Record<string, unknown>)) next[k] = y;
        else {
          same = false;
          // A part with no counterpart was not walked by adopt: its texts are pooled here.
          if (y === null || typeof y !== 'object') this.walk(x as Record<string, unknown>);
        }
      } else same = false;
    }
    if (same) for (const _ in p) if (--keys < 0) return false;
    return same;
  }
}
