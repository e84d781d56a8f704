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

  /** Slims an object in place as it enters a list, and returns it. */
  slim(o: KObj): KObj {
    if (o === null || typeof o !== 'object') return o;
    const md = o.metadata;
    // Set rather than deleted: the object keeps its shape, and so its fast property reads.
    if (md && typeof md === 'object' && md.managedFields !== undefined) md.managedFields = undefined;
    this.walk(o);
    return o;
  }
}
