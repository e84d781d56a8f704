// The list table's work without React: filter, sort and the window of rows to draw.
//
// At 30,000 objects and a thousand changes a second this must stay cheap: values and
// filter texts are kept per object (objects are replaced, never changed, when they change),
// so a new snapshot costs work only for the objects that are new in it.
import type { Column } from './columns';
import { cellText } from './columns';
import { objectId, type KObj } from './types';

export const ROW_HEIGHT = 36;
export const OVERSCAN = 8;

export interface Sort {
  column: string;
  desc: boolean;
}

/** The starting sort: the definition's default ("-" first means descending), else name ascending. */
export function initialSort(defaultSort?: string): Sort {
  if (!defaultSort) return { column: 'name', desc: false };
  return defaultSort.startsWith('-') ? { column: defaultSort.slice(1), desc: true } : { column: defaultSort, desc: false };
}

/** A click on a header: the sorted column flips, another one sorts ascending. */
export function nextSort(s: Sort, column: string): Sort {
  return s.column === column ? { column, desc: !s.desc } : { column, desc: false };
}

// Digit runs padded to one width compare as numbers under plain text order.
function naturalKey(s: string): string {
  return s.replace(/\d+/g, (d) => (d.length >= 16 ? d : d.padStart(16, '0')));
}

type Key = number | string;

const keyCaches = new Map<Column, WeakMap<KObj, Key>>();

function keyOf(c: Column, o: KObj): Key {
  let m = keyCaches.get(c);
  if (!m) keyCaches.set(c, (m = new WeakMap()));
  let k = m.get(o);
  if (k === undefined) {
    let v: unknown;
    try {
      v = c.value(o, 0);
    } catch {
      v = '';
    }
    k = typeof v === 'number' && !Number.isNaN(v) ? v : naturalKey(v === undefined || v === null ? '' : String(v));
    m.set(o, k);
  }
  return k;
}

function compareKeys(a: Key, b: Key): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  const x = typeof a === 'number' ? naturalKey(String(a)) : a;
  const y = typeof b === 'number' ? naturalKey(String(b)) : b;
  return x < y ? -1 : x > y ? 1 : 0;
}

const nameCache = new WeakMap<KObj, string>();
function nameKey(o: KObj): string {
  let k = nameCache.get(o);
  if (k === undefined) nameCache.set(o, (k = naturalKey(String(o?.metadata?.name ?? ''))));
  return k;
}

interface Decorated {
  k: Key;
  n: string;
  o: KObj;
}

function sortColumn(columns: readonly Column[], sort: Sort): Column | undefined {
  return columns.find((x) => x.id === sort.column) ?? columns.find((x) => x.id === 'name') ?? columns[0];
}

function comparer(c: Column, desc: boolean): (a: KObj, b: KObj) => number {
  const dir = desc ? -1 : 1;
  return (a, b) => {
    const r = compareKeys(keyOf(c, a), keyOf(c, b));
    if (r !== 0) return r * dir;
    const na = nameKey(a), nb = nameKey(b);
    return (na < nb ? -1 : na > nb ? 1 : 0) * dir;
  };
}

/** Rows in the sort's order: by the column's value, ties by name; descending reverses it all. */
export function sortRows(items: readonly KObj[], columns: readonly Column[], sort: Sort): KObj[] {
  const c = sortColumn(columns, sort);
  if (!c) return items.slice();
  const dir = sort.desc ? -1 : 1;
  // Keys looked up once per row, not once per comparison.
  const d: Decorated[] = new Array(items.length);
  let numeric = true;
  for (let i = 0; i < items.length; i++) {
    const o = items[i];
    const k = keyOf(c, o);
    if (typeof k !== 'number') numeric = false;
    d[i] = { k, n: nameKey(o), o };
  }
  const byName = (a: Decorated, b: Decorated) => (a.n < b.n ? -1 : a.n > b.n ? 1 : 0);
  d.sort(
    numeric
      ? (a, b) => ((a.k as number) - (b.k as number) || byName(a, b)) * dir
      : (a, b) => (compareKeys(a.k, b.k) || byName(a, b)) * dir,
  );
  const out: KObj[] = new Array(d.length);
  for (let i = 0; i < d.length; i++) out[i] = d[i].o;
  return out;
}

/**
 * What changed from one snapshot to the next: objects gone and objects new (a changed object
 * is both). Null when many rows went or changed (a new listing): sorting again is cheaper.
 * Any number of new rows is fine: they are sorted alone and merged in.
 */
export function snapshotChanges(prev: readonly KObj[], next: readonly KObj[]): { removed: Set<KObj>; added: KObj[] } | null {
  const limit = Math.max(64, next.length >> 3);
  const removed = new Set<KObj>();
  const added: KObj[] = [];
  let i = 0;
  let j = 0;
  while (i < prev.length && j < next.length) {
    // Runs of unchanged rows first, in a tight loop.
    while (i < prev.length && j < next.length && prev[i] === next[j]) {
      i++;
      j++;
    }
    if (i >= prev.length || j >= next.length) break;
    const a = prev[i];
    const b = next[j];
    if (objectId(a) === objectId(b)) {
      removed.add(a);
      added.push(b);
      i++;
      j++;
    } else if (j + 1 < next.length && objectId(next[j + 1]) === objectId(a)) {
      added.push(b);
      j++;
    } else {
      removed.add(a);
      i++;
    }
    if (removed.size > limit) return null;
  }
  while (i < prev.length) removed.add(prev[i++]);
  while (j < next.length) added.push(next[j++]);
  return removed.size > limit ? null : { removed, added };
}

// The first index whose row sorts after `o` (ties go after the equal rows).
function upperBound(rows: readonly KObj[], o: KObj, cmp: (a: KObj, b: KObj) => number): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (cmp(rows[mid], o) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Where `o` itself stands in sorted rows, found by its (cached) key; -1 when it is not there.
function indexOf(rows: readonly KObj[], o: KObj, cmp: (a: KObj, b: KObj) => number): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (cmp(rows[mid], o) < 0) lo = mid + 1;
    else hi = mid;
  }
  for (let i = lo; i < rows.length && cmp(rows[i], o) === 0; i++) if (rows[i] === o) return i;
  return -1;
}

/** Sorted rows without `removed` and with `added`, by binary search: a few comparisons per change. */
export function applyChanges(rows: readonly KObj[], removed: Set<KObj>, added: readonly KObj[], cmp: (a: KObj, b: KObj) => number): KObj[] {
  let kept: KObj[];
  if (removed.size === 0) {
    kept = rows as KObj[];
  } else {
    const at: number[] = [];
    for (const o of removed) {
      const i = indexOf(rows, o, cmp);
      // Not found (it should always be): fall back to a plain pass.
      at.push(i);
    }
    if (at.includes(-1)) {
      kept = rows.filter((o) => !removed.has(o));
    } else {
      at.sort((a, b) => a - b);
      kept = [];
      let from = 0;
      for (const i of at) {
        for (let k = from; k < i; k++) kept.push(rows[k]);
        from = i + 1;
      }
      for (let k = from; k < rows.length; k++) kept.push(rows[k]);
    }
  }
  if (added.length === 0) return kept === rows ? kept.slice() : kept;
  const add = added.slice().sort(cmp);
  const out: KObj[] = [];
  let from = 0;
  for (const o of add) {
    const p = upperBound(kept, o, cmp);
    for (let k = from; k < p; k++) out.push(kept[k]);
    out.push(o);
    from = Math.max(from, p);
  }
  for (let k = from; k < kept.length; k++) out.push(kept[k]);
  return out;
}

/**
 * The sorted rows of a list kept from one snapshot to the next: a thousand changes a second
 * at 30,000 rows cost a merge, not a sort, each time.
 */
export class RowSorter {
  private items: readonly KObj[] | null = null;
  private rows: KObj[] = [];
  private column: Column | undefined;
  private desc = false;

  update(items: readonly KObj[], columns: readonly Column[], sort: Sort): KObj[] {
    const c = sortColumn(columns, sort);
    const changes = this.items && c === this.column && sort.desc === this.desc ? snapshotChanges(this.items, items) : null;
    if (!changes || !c) {
      this.rows = sortRows(items, columns, sort);
    } else if (changes.removed.size || changes.added.length) {
      this.rows = applyChanges(this.rows, changes.removed, changes.added, comparer(c, sort.desc));
    }
    this.items = items;
    this.column = c;
    this.desc = sort.desc;
    return this.rows;
  }
}

/** One filter word: a label test ("app=web", "app=" for any value) or a text to find. */
interface Word {
  text: string;
  label?: { key: string; value: string };
}

export function parseFilter(filter: string): Word[] {
  return filter
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => {
      const eq = w.indexOf('=', 1);
      return eq > 0 ? { text: w, label: { key: w.slice(0, eq), value: w.slice(eq + 1) } } : { text: w };
    });
}

const hayCaches = new WeakMap<readonly Column[], WeakMap<KObj, string>>();

function haystack(o: KObj, columns: readonly Column[]): string {
  let m = hayCaches.get(columns);
  if (!m) hayCaches.set(columns, (m = new WeakMap()));
  let h = m.get(o);
  if (h === undefined) {
    const parts = [String(o?.metadata?.name ?? ''), String(o?.metadata?.namespace ?? '')];
    for (const c of columns) {
      try {
        parts.push(cellText(c, o, 0));
        // A column whose text value differs from what it shows (a date shown as an age) is
        // found by that value too.
        const v = c.value(o, 0);
        if (typeof v === 'string') parts.push(v);
      } catch {
        // A column that cannot read this object adds nothing.
      }
    }
    h = parts.join(' ').toLowerCase();
    m.set(o, h);
  }
  return h;
}

function labelMatches(o: KObj, key: string, value: string): boolean {
  const labels = o?.metadata?.labels;
  if (!labels || typeof labels !== 'object') return false;
  for (const [k, v] of Object.entries(labels)) {
    if (k.toLowerCase() !== key) continue;
    if (value === '' || String(v).toLowerCase() === value) return true;
  }
  return false;
}

/** Objects that pass every word of the filter. */
export function filterRows(items: readonly KObj[], columns: readonly Column[], filter: string): readonly KObj[] {
  const words = parseFilter(filter);
  if (words.length === 0) return items;
  return items.filter((o) =>
    words.every((w) => (w.label ? labelMatches(o, w.label.key, w.label.value) : haystack(o, columns).includes(w.text))),
  );
}

/** The rows to draw for a scroll position: those in view plus OVERSCAN on each side. */
export function rowWindow(count: number, scrollTop: number, viewHeight: number): { start: number; end: number } {
  const first = Math.floor(Math.max(0, scrollTop) / ROW_HEIGHT);
  const last = Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewHeight)) / ROW_HEIGHT);
  return { start: Math.max(0, first - OVERSCAN), end: Math.min(count, last + OVERSCAN) };
}

/** The scroll position that shows row `index` a third of the view from the top, or null when it is in view. */
export function scrollFor(index: number, scrollTop: number, viewHeight: number): number | null {
  const top = index * ROW_HEIGHT;
  if (top >= scrollTop && top + ROW_HEIGHT <= scrollTop + viewHeight) return null;
  return Math.max(0, top - viewHeight / 3);
}

/** Text pieces of a cell with the filter's words marked, for rendering as text nodes. */
export function highlight(text: string, filter: string): { text: string; hit: boolean }[] {
  const words = parseFilter(filter).filter((w) => !w.label).map((w) => w.text);
  if (words.length === 0 || !text) return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const marks = new Array<boolean>(text.length).fill(false);
  for (const w of words) {
    for (let i = lower.indexOf(w); i >= 0; i = lower.indexOf(w, i + 1)) marks.fill(true, i, i + w.length);
  }
  const out: { text: string; hit: boolean }[] = [];
  for (let i = 0; i < text.length; ) {
    let j = i;
    while (j < text.length && marks[j] === marks[i]) j++;
    out.push({ text: text.slice(i, j), hit: marks[i] });
    i = j;
  }
  return out;
}
