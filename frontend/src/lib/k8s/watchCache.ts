// One shared live list per (cluster, resource, namespace), fed by a watch stream and applied
// in batches, so a burst of events costs one re-render per list every 60 ms at most.
import { TextPool } from './slim';
import { spanEnd, spanStart } from '../marks';
import { noteRowChanges, warmNameKey, type RowChanges } from './table';
import { gvrKey, objectId, type GVR, type KObj } from './types';

export interface WatchEvent {
  type: 'SYNC' | 'ADDED' | 'MODIFIED' | 'DELETED' | 'ERROR' | string;
  object?: KObj;
  items?: KObj[];
  // A large listing comes as several SYNC pieces: every one but the last says "more".
  more?: boolean;
  error?: string;
}

export interface ListSnapshot {
  items: KObj[];
  loading: boolean;
  error?: string;
}

export interface WatchStream {
  close(): void;
}

/** How the cache reaches the back end; the page wires the bridge in, tests a fake. */
export interface WatchBackend {
  open(handler: (ev: WatchEvent) => void): WatchStream;
  watch(cluster: string, gvr: GVR, namespace: string, stream: WatchStream): Promise<unknown>;
  errorText(e: unknown): string;
}

export const initialSnapshot: ListSnapshot = Object.freeze({ items: [], loading: true }) as ListSnapshot;

export const FLUSH_MS = 60;
export const RELEASE_MS = 90_000;
export const RETRY_MS = 5_000;
// The pieces of a first listing are shown at most this often while they arrive; a large list at
// most once per ROWS_PER_PARTIAL_MS rows it holds (each showing costs work for every row so far in
// its readers: spaced by the count, the showings of a whole listing cost work linear in its size).
export const PARTIAL_MS = 400;
export const ROWS_PER_PARTIAL_MS = 100;
export function partialDelay(rows: number): number {
  return Math.max(PARTIAL_MS, Math.round(rows / ROWS_PER_PARTIAL_MS));
}
// Owners whose last object a list keeps to share parts with the next sibling: the map is
// emptied when it reaches this size, so deleted objects are not kept for long.
export const SIBLINGS_LIMIT = 1_000;

type Timer = ReturnType<typeof setTimeout> | null;

// An object of a list and its place in the list's last rows (-1 when it has none yet). A large
// map takes the engine long to build (30,000 entries: tens of ms), so places live in the
// entries rather than in a map of their own.
interface Slot {
  o: KObj;
  i: number;
}

// A slot changed in the items map, with its new object (null: deleted).
type Edit = [Slot, KObj | null];

// Marks a deleted row's place while a batch of changes is applied.
const GONE: KObj = Object.freeze({}) as KObj;

interface Entry {
  key: string;
  cluster: string;
  gvr: GVR;
  namespace: string;
  items: Map<string, Slot>;
  // The pieces of a listing still arriving; null between listings.
  partial: Map<string, Slot> | null;
  // Whether a complete listing was applied: until then pieces show as they come.
  synced: boolean;
  // Pieces applied but not shown yet, their changes to the last rows (null: the rows are read
  // from the map anew), and when pieces were last shown.
  dirty: boolean;
  held: Edit[] | null;
  shownAt: number;
  pending: WatchEvent[];
  // The last object taken per controlling owner, and the last one taken at all: a new object
  // shares its equal parts with one of them (the pods of one ReplicaSet differ in a few fields).
  siblings: Map<string, KObj>;
  last: KObj | null;
  // The rows of the last snapshot and their slots, in the order of `rowsOf` (the items map they
  // were made from; each slot knows its row's place): a batch of changes patches a copy of the
  // rows rather than reading the whole map again.
  rows: KObj[];
  slots: Slot[];
  rowsOf: Map<string, Slot> | null;
  snapshot: ListSnapshot;
  listeners: Set<() => void>;
  refs: number;
  channel: WatchStream | null;
  flush: Timer;
  // The listeners' call put off to a task of its own (a large list's), when one is due.
  told: Timer;
  release: Timer;
  retry: Timer;
}

// Each showing of a list copies all its rows (the snapshot, the sorted rows): a large list is
// shown less often, so the copies stay a small part of the work and of the garbage.
export const ROWS_PER_FLUSH_MS = 100;
export const MAX_FLUSH_MS = 300;
export function flushDelay(rows: number): number {
  return Math.min(MAX_FLUSH_MS, Math.max(FLUSH_MS, Math.round(rows / ROWS_PER_FLUSH_MS)));
}

// From this many rows a showing tells its listeners in a task of its own, a frame later.
// Taking in a large listing's piece and then sorting and drawing the rows in one go held the page
// for 120-150 ms at 150,000 rows. Told at once in the next task, the two ran back to back, with
// no frame and no input between them.
export const NOTIFY_APART_ROWS = 20_000;
export const NOTIFY_APART_MS = 20;

// Sets a map's object for an id: a known id keeps its slot (and its place), a new one takes a new slot.
function put(m: Map<string, Slot>, id: string, o: KObj): Slot {
  let slot = m.get(id);
  if (slot) slot.o = o;
  else m.set(id, (slot = { o, i: -1 }));
  return slot;
}

function controllerUid(o: KObj): string | undefined {
  const refs = o.metadata?.ownerReferences;
  if (!Array.isArray(refs)) return undefined;
  for (const r of refs) if (r?.controller === true && typeof r.uid === 'string') return r.uid;
  return undefined;
}

export function listKey(cluster: string, gvr: GVR, namespace: string): string {
  return `${cluster}|${gvrKey(gvr)}|${namespace}`;
}

export class WatchCache {
  private entries = new Map<string, Entry>();
  // Shared by every list: pods, their owners and their nodes repeat the same texts.
  private pool = new TextPool();

  constructor(private backend: WatchBackend) {}

  snapshot(key: string): ListSnapshot {
    return this.entries.get(key)?.snapshot ?? initialSnapshot;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  /** Number of live entries (open or kept for a returning user). */
  get size(): number {
    return this.entries.size;
  }

  acquire(key: string, cluster: string, gvr: GVR, namespace: string): void {
    let e = this.entries.get(key);
    if (!e) {
      e = {
        key, cluster, gvr, namespace, items: new Map(), partial: null, synced: false, dirty: false, held: [], shownAt: 0, pending: [], siblings: new Map(), last: null, rows: [], slots: [], rowsOf: null, snapshot: initialSnapshot,
        listeners: new Set(), refs: 0, channel: null, flush: null, told: null, release: null, retry: null,
      };
      this.entries.set(key, e);
    }
    if (e.release) {
      clearTimeout(e.release);
      e.release = null;
    }
    e.refs++;
    if (!e.channel && !e.retry) this.start(e);
  }

  release(key: string): void {
    const e = this.entries.get(key);
    if (!e) return;
    e.refs = Math.max(0, e.refs - 1);
    if (e.refs > 0 || e.release) return;
    e.release = setTimeout(() => {
      e.release = null;
      if (e.refs === 0) this.remove(e);
    }, RELEASE_MS);
  }

  subscribe(key: string, cluster: string, gvr: GVR, namespace: string, listener: () => void): () => void {
    this.acquire(key, cluster, gvr, namespace);
    const e = this.entries.get(key)!;
    e.listeners.add(listener);
    return () => {
      e.listeners.delete(listener);
      this.release(key);
    };
  }

  /** After a reconnect: every list of the cluster starts over, keeping what it shows. */
  restartCluster(cluster: string): void {
    for (const e of [...this.entries.values()]) {
      if (e.cluster !== cluster) continue;
      const ch = e.channel;
      e.channel = null;
      ch?.close();
      if (e.retry) {
        clearTimeout(e.retry);
        e.retry = null;
      }
      if (e.refs > 0) {
        e.pending = [];
        e.partial = null;
        e.snapshot = { items: e.snapshot.items, loading: true };
        this.start(e);
        this.notify(e);
      } else {
        this.remove(e);
      }
    }
  }

  private start(e: Entry): void {
    let stream: WatchStream | null = null;
    try {
      stream = this.backend.open((ev) => {
        if (e.channel !== stream) return;
        const t0 = spanStart();
        // Slimmed as each piece arrives, so the work is spread like the pieces are.
        if (ev.object) this.take(e, ev.object);
        if (Array.isArray(ev.items)) for (const o of ev.items) this.take(e, o);
        e.pending.push(ev);
        if (!e.flush) e.flush = setTimeout(() => this.flush(e), flushDelay(e.items.size));
        spanEnd('cache.take', t0, () => `${ev.type} ${ev.items?.length ?? 1}`);
      });
    } catch (err) {
      // No stream at all (no back end): show why, and try again like a failed call.
      const dead: WatchStream = { close() {} };
      e.channel = dead;
      e.snapshot = { items: e.snapshot.items, loading: false, error: this.backend.errorText(err) };
      this.notify(e);
      this.ended(e, dead);
      return;
    }
    e.channel = stream;
    let call: Promise<unknown>;
    try {
      call = this.backend.watch(e.cluster, e.gvr, e.namespace, stream);
    } catch (err) {
      call = Promise.reject(err);
    }
    call.then(
      () => this.ended(e, stream!),
      (err) => {
        if (e.channel === stream) {
          e.snapshot = { items: e.snapshot.items, loading: false, error: this.backend.errorText(err) };
          this.notify(e);
        }
        this.ended(e, stream!);
      },
    );
  }

  // A new version keeps what it shares with the one it replaces: fewer objects to collect.
  // A new object shares with its latest sibling, so a large listing holds one copy of the
  // parts its objects have in common. Cached objects are never written to, so sharing is safe.
  private take(e: Entry, o: KObj): void {
    if (o === null || typeof o !== 'object') return;
    const owner = controllerUid(o);
    const prev = e.items.get(objectId(o))?.o;
    const ref = prev ?? (owner !== undefined ? e.siblings.get(owner) : undefined) ?? e.last;
    this.pool.slim(o, ref);
    warmNameKey(o, prev);
    if (owner !== undefined) {
      if (e.siblings.size >= SIBLINGS_LIMIT && !e.siblings.has(owner)) e.siblings.clear();
      e.siblings.set(owner, o);
    }
    e.last = o;
  }

  private ended(e: Entry, stream: WatchStream): void {
    if (e.channel !== stream) return;
    e.channel = null;
    if (e.refs > 0 && this.entries.get(e.key) === e) {
      e.retry = setTimeout(() => {
        e.retry = null;
        if (e.refs > 0 && !e.channel && this.entries.get(e.key) === e) this.start(e);
      }, RETRY_MS);
    }
  }

  private flush(e: Entry): void {
    const t0 = spanStart();
    e.flush = null;
    const events = e.pending;
    e.pending = [];
    let changed = false;
    let error = e.snapshot.error;
    // The slots changed in the items map in order (deleted ones with no object), those of pieces
    // held back included, unless a listing replaced the map.
    let edits: Edit[] | null = e.held;
    e.held = [];
    for (const ev of events) {
      switch (ev.type) {
        case 'SYNC': {
          // A first listing fills the empty map in place: its pieces only add rows (or replace
          // them), so each showing patches the last rows rather than reading every row so far.
          const m = e.partial ?? (!e.synced && e.items.size === 0 ? e.items : new Map<string, Slot>());
          if (m !== e.items) edits = null;
          for (const o of ev.items ?? []) {
            const slot = put(m, objectId(o), o);
            edits?.push([slot, o]);
          }
          if (ev.more) {
            e.partial = m;
            // A first listing shows its pieces as they come; a later one replaces the list at its end.
            if (!e.synced) {
              e.items = m;
              changed = true;
            }
            break;
          }
          e.partial = null;
          e.synced = true;
          e.items = m;
          error = undefined;
          changed = true;
          break;
        }
        case 'ADDED':
        case 'MODIFIED':
          if (ev.object) {
            const slot = put(e.items, objectId(ev.object), ev.object);
            edits?.push([slot, ev.object]);
            changed = true;
          }
          break;
        case 'DELETED':
          if (ev.object) {
            const id = objectId(ev.object);
            const slot = e.items.get(id);
            if (slot) {
              e.items.delete(id);
              edits?.push([slot, null]);
              changed = true;
            }
          }
          break;
        case 'ERROR':
          // A listing cut short is abandoned; the next SYNC starts a new one.
          e.partial = null;
          error = ev.error ?? '';
          break;
      }
    }
    changed = changed || e.dirty;
    if (changed && e.partial !== null && !e.synced && error === e.snapshot.error) {
      // Each showing sorts all rows so far: not for every piece of a large listing.
      const now = Date.now();
      const due = e.shownAt + partialDelay(e.rows.length);
      if (e.shownAt && now < due) {
        e.dirty = true;
        e.held = edits;
        e.flush = setTimeout(() => this.flush(e), due - now);
        return;
      }
      e.shownAt = now;
    }
    e.dirty = false;
    const prev = e.snapshot;
    const t1 = spanStart();
    spanEnd('cache.apply', t0, () => `${events.length} events`);
    const next: ListSnapshot = {
      items: changed ? this.rows(e, edits) : prev.items,
      loading: (e.partial !== null && !e.synced) || (prev.loading && !changed && error === undefined),
    };
    if (error !== undefined) next.error = error;
    e.snapshot = next;
    spanEnd('cache.copy', t1, () => `${next.items.length} rows`);
    if (next.items.length < NOTIFY_APART_ROWS) this.notify(e);
    else if (!e.told) {
      e.told = setTimeout(() => {
        e.told = null;
        this.notify(e);
      }, NOTIFY_APART_MS);
    }
  }

  // The items as an array in the map's order. Reading a 30,000-entry map takes the engine longer
  // than copying an array of that size, so the last rows are copied and patched.
  private rows(e: Entry, edits: Edit[] | null): KObj[] {
    if (edits === null || e.rowsOf !== e.items) {
      const rows: KObj[] = [];
      const slots: Slot[] = [];
      e.items.forEach((slot) => {
        slot.i = slots.push(slot) - 1;
        rows.push(slot.o);
      });
      e.rowsOf = e.items;
      e.slots = slots;
      return (e.rows = rows);
    }
    const last = e.rows;
    const rows = last.slice();
    const slots = e.slots;
    // Only new objects (a first listing's pieces): they go last, and are the changes themselves,
    // so what each slot showed before is not asked.
    const fresh = edits.every(([slot, o]) => slot.i < 0 && o !== null);
    // What each changed slot showed in the last rows, for the changes handed to the sorted rows.
    const was = new Map<Slot, KObj | null>();
    if (!fresh) for (const [slot] of edits) if (!was.has(slot)) was.set(slot, slot.i >= 0 ? last[slot.i] : null);
    let gap = -1;
    for (const [slot, o] of edits) {
      if (o !== null) {
        // A new object goes last, as in the map; so does one deleted and added again.
        if (slot.i < 0) {
          slot.i = slots.push(slot) - 1;
          rows.push(o);
        } else rows[slot.i] = o;
      } else if (slot.i >= 0) {
        rows[slot.i] = GONE;
        if (gap < 0 || slot.i < gap) gap = slot.i;
        slot.i = -1;
      }
    }
    if (gap >= 0) {
      // Close the gaps: rows after the first one move up, and their slots with them.
      let j = gap;
      for (let i = gap; i < rows.length; i++) {
        if (rows[i] === GONE) continue;
        if (i !== j) {
          rows[j] = rows[i];
          (slots[j] = slots[i]).i = j;
        }
        j++;
      }
      rows.length = slots.length = j;
    }
    const changes: RowChanges = { removed: new Set(), added: fresh ? rows.slice(last.length) : [], replaced: new Map() };
    was.forEach((before, slot) => {
      const now = slot.i >= 0 ? rows[slot.i] : null;
      if (before === now) return;
      if (before !== null) changes.removed.add(before);
      if (now !== null) changes.added.push(now);
      if (before !== null && now !== null) changes.replaced.set(before, now);
    });
    noteRowChanges(last, rows, changes);
    return (e.rows = rows);
  }

  private notify(e: Entry): void {
    const t0 = spanStart();
    if (e.told) {
      clearTimeout(e.told);
      e.told = null;
    }
    for (const l of [...e.listeners]) l();
    spanEnd('cache.notify', t0, () => `${e.listeners.size} listeners`);
  }

  private remove(e: Entry): void {
    for (const t of [e.flush, e.told, e.release, e.retry]) if (t) clearTimeout(t);
    e.flush = e.told = e.release = e.retry = null;
    const ch = e.channel;
    e.channel = null;
    ch?.close();
    if (this.entries.get(e.key) === e) this.entries.delete(e.key);
  }
}
