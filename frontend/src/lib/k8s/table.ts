// The list table's work without React: filter, sort and the window of rows to draw.
//
// At 30,000 objects and a thousand changes a second this must stay cheap: values and
// filter texts are kept per object (objects are replaced, never changed, when they change),
// so a new snapshot costs work only for the objects that are new in it.
import type { Column } from './columns';
import { cellText, nameColumn } from './columns';
import { spanEnd, spanStart } from '../marks';
import { memo, ownedMemo, type OwnedMemo } from './memo';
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

const ZEROS = '0000000000000000';

// Digit runs padded to one width compare as numbers under plain text order. A scan rather than a
// replace with a function (about 8 µs a pod name in the window's engine, a second of a
// 150,000-pod listing), its pieces joined once: added up one by one, they made a tree of texts
// in the engines that each comparison of the sort had to flatten first.
export function naturalKey(s: string): string {
  let parts: string[] | null = null;
  let from = 0;
  const n = s.length;
  for (let i = 0; i < n; ) {
    let c = s.charCodeAt(i);
    if (c < 48 || c > 57) {
      i++;
      continue;
    }
    let j = i + 1;
    while (j < n && (c = s.charCodeAt(j)) >= 48 && c <= 57) j++;
    (parts ??= []).push(s.slice(from, i));
    if (j - i < ZEROS.length) parts.push(ZEROS.slice(j - i));
    from = i;
    i = j;
  }
  if (parts === null) return s;
  parts.push(s.slice(from));
  return parts.join('');
}

// Column values repeat (nodes, namespaces, statuses): each distinct short text is padded once.
const naturalMemo = new Map<string, string>();
function naturalValue(s: string): string {
  if (s.length > 64) return naturalKey(s);
  let k = naturalMemo.get(s);
  if (k === undefined) {
    if (naturalMemo.size >= 50_000) naturalMemo.clear();
    naturalMemo.set(s, (k = naturalKey(s)));
  }
  return k;
}

type Key = number | string;

// One per column id; a value holds for the column object it was worked out for (a list's usage
// columns are made anew with new figures).
const keyCaches = new Map<string, OwnedMemo<Key>>();

function keyOf(c: Column, o: KObj): Key {
  let m = keyCaches.get(c.id);
  if (!m) keyCaches.set(c.id, (m = ownedMemo<Key>(`key ${c.id}`)));
  let k = m.get(o, c);
  if (k === undefined) {
    let v: unknown;
    try {
      v = c.value(o, 0);
    } catch {
      v = '';
    }
    k = typeof v === 'number' && !Number.isNaN(v) ? v : naturalValue(v === undefined || v === null ? '' : String(v));
    m.set(o, c, k);
  }
  return k;
}

const byNumber = (a: Key, b: Key) => (a as number) - (b as number);
const byText = (a: Key, b: Key) => (a < b ? -1 : a > b ? 1 : 0);

function compareKeys(a: Key, b: Key): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  const x = typeof a === 'number' ? naturalKey(String(a)) : a;
  const y = typeof b === 'number' ? naturalKey(String(b)) : b;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Ties are broken by name, then namespace, so the order is the same however it was reached.
const nameCache = memo<string>('name key');
function nameKey(o: KObj): string {
  let k = nameCache.get(o);
  if (k === undefined) nameCache.set(o, (k = naturalKey(String(o?.metadata?.name ?? '')) + '\u0000' + String(o?.metadata?.namespace ?? '')));
  return k;
}

// A new version of an object keeps its old version's name key when the name stays (it nearly
// always does): no new text per change.
function carryNameKey(from: KObj, to: KObj): void {
  const k = nameCache.get(from);
  if (k === undefined || nameCache.has(to)) return;
  const a = from?.metadata;
  const b = to?.metadata;
  if (a?.name === b?.name && a?.namespace === b?.namespace) nameCache.set(to, k);
}

/**
 * Makes an object's name key as it enters a list (from the version it replaces when it has
 * one), so the first sort of a large list when it is opened has only to order the keys.
 */
export function warmNameKey(o: KObj, prev?: KObj): void {
  if (prev !== undefined) carryNameKey(prev, o);
  nameKey(o);
}

// A row's key under a column: the name column's is the name key itself, which orders the same.
function sortKey(c: Column | undefined, o: KObj): Key {
  return !c ? 0 : c === nameColumn ? nameKey(o) : keyOf(c, o);
}

function sortColumn(columns: readonly Column[], sort: Sort): Column | undefined {
  return columns.find((x) => x.id === sort.column) ?? columns.find((x) => x.id === 'name') ?? columns[0];
}

// Ascending order of (key, name) before any reversal.
function compareRow(ka: Key, na: string, kb: Key, nb: string): number {
  return compareKeys(ka, kb) || (na < nb ? -1 : na > nb ? 1 : 0);
}

/** Rows in the sort's order: by the column's value, ties by name; descending reverses it all. */
export function sortRows(items: readonly KObj[], columns: readonly Column[], sort: Sort): KObj[] {
  return sortDecorated(items, sortColumn(columns, sort), sort.desc, null).rows;
}

interface Sorted {
  rows: KObj[];
  keys: Key[];
  names: string[];
}

// The rows in name order (name, then namespace), with their name keys (which are also their keys).
function nameOrder(items: readonly KObj[]): Sorted {
  const d = new Array<{ n: string; o: KObj }>(items.length);
  for (let i = 0; i < items.length; i++) d[i] = { n: nameKey(items[i]), o: items[i] };
  d.sort((a, b) => (a.n < b.n ? -1 : a.n > b.n ? 1 : 0));
  const rows = new Array<KObj>(d.length);
  const names = new Array<string>(d.length);
  for (let i = 0; i < d.length; i++) {
    rows[i] = d[i].o;
    names[i] = d[i].n;
  }
  return { rows, keys: names, names };
}

/**
 * Sorts rows whose keys take few distinct values (node, status, namespace, restarts), ties by
 * position: the distinct keys are sorted once, then the rows are counted into place by rank, so
 * no comparison per row. `d` comes in position order. False (and `d` untouched) when the keys
 * are too many for it to pay.
 */
function sortByRank(d: { k: Key; r: number }[], compare: (a: Key, b: Key) => number): boolean {
  const rank = new Map<Key, number>();
  for (let i = 0; i < d.length; i++) {
    const k = d[i].k;
    if (rank.has(k)) continue;
    if ((rank.size + 1) * 4 > d.length) return false;
    rank.set(k, 0);
  }
  const keys = [...rank.keys()].sort(compare);
  for (let i = 0; i < keys.length; i++) rank.set(keys[i], i);
  const next = new Int32Array(keys.length + 1);
  const at = new Int32Array(d.length);
  for (let i = 0; i < d.length; i++) next[(at[i] = rank.get(d[i].k)!) + 1]++;
  for (let i = 0; i < keys.length; i++) next[i + 1] += next[i];
  const from = d.slice();
  for (let i = 0; i < from.length; i++) d[next[at[i]]++] = from[i];
  return true;
}

/**
 * Sorted rows with their keys and names. `byName` (the same rows in name order, when the
 * caller has them) saves the name sort: ties then compare positions, not texts, and a column
 * with few distinct values sorts in a few comparisons of numbers per row.
 */
function sortDecorated(items: readonly KObj[], c: Column | undefined, desc: boolean, byName: Sorted | null): Sorted {
  const src = byName ?? nameOrder(items);
  const n = src.rows.length;
  const out: Sorted = { rows: new Array(n), keys: new Array(n), names: new Array(n) };
  if (!c || c === nameColumn) {
    // By name, the keys are the names: one array serves as both.
    if (c) out.keys = out.names;
    for (let i = 0; i < n; i++) {
      const j = desc ? n - 1 - i : i;
      out.rows[i] = src.rows[j];
      out.names[i] = src.names[j];
      if (!c) out.keys[i] = 0;
    }
    return out;
  }
  const d = new Array<{ k: Key; r: number }>(n);
  let numbers = 0;
  for (let i = 0; i < n; i++) {
    const k = keyOf(c, src.rows[i]);
    if (typeof k === 'number') numbers++;
    d[i] = { k, r: i };
  }
  const compare = numbers === n ? byNumber : numbers === 0 ? byText : compareKeys;
  if (!sortByRank(d, compare)) d.sort((a, b) => compare(a.k, b.k) || a.r - b.r);
  for (let i = 0; i < n; i++) {
    const x = d[desc ? n - 1 - i : i];
    out.rows[i] = src.rows[x.r];
    out.keys[i] = x.k;
    out.names[i] = src.names[x.r];
  }
  return out;
}

export interface RowChanges {
  removed: Set<KObj>;
  added: KObj[];
  replaced: Map<KObj, KObj>;
}

// What the maker of a list's rows knows they changed from the rows before them (the watch
// cache patches its rows batch by batch), so the sorted rows need not compare all of them. The
// rows before are known by a number, not held: a chain of lists would stay alive otherwise.
const rowsIds = new WeakMap<readonly KObj[], number>();
let lastRowsId = 0;
const knownChanges = new WeakMap<readonly KObj[], { prev: number; changes: RowChanges }>();

function rowsId(rows: readonly KObj[]): number {
  let id = rowsIds.get(rows);
  if (id === undefined) rowsIds.set(rows, (id = ++lastRowsId));
  return id;
}

/** Tells `snapshotChanges` how `next` differs from `prev`: exactly the objects gone and new. */
export function noteRowChanges(prev: readonly KObj[], next: readonly KObj[], changes: RowChanges): void {
  knownChanges.set(next, { prev: rowsId(prev), changes });
}

/**
 * What changed from one snapshot to the next: objects gone and objects new (a changed object
 * is both, and is also listed in `replaced` with its new version). Null when many rows went or
 * changed (a new listing): sorting again is cheaper. Any number of new rows is fine: they are
 * sorted alone and merged in.
 */
export function snapshotChanges(prev: readonly KObj[], next: readonly KObj[]): RowChanges | null {
  const limit = Math.max(64, next.length >> 3);
  const known = knownChanges.get(next);
  if (known) {
    // Taken once: kept, the changes would outlive the engine's young collections (a second
    // reader of the same rows compares them instead).
    knownChanges.delete(next);
    if (known.prev === rowsIds.get(prev)) return known.changes.removed.size > limit ? null : known.changes;
  }
  const removed = new Set<KObj>();
  const added: KObj[] = [];
  const replaced = new Map<KObj, KObj>();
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
      replaced.set(a, b);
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
  return removed.size > limit ? null : { removed, added, replaced };
}

// Where a row with this key and name stands in sorted rows: the first index not before it.
function lowerBound(s: Sorted, desc: boolean, k: Key, n: string): number {
  const { keys, names } = s;
  const dir = desc ? -1 : 1;
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (compareRow(keys[mid], names[mid], k, n) * dir < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Where a row with this key and name goes in sorted rows, after equal ones, searched from
// `from` (which must not be past it): strides that double, then halving.
function upperFrom(s: Sorted, desc: boolean, k: Key, n: string, from: number): number {
  const { keys, names } = s;
  const dir = desc ? -1 : 1;
  const before = (i: number) => compareRow(keys[i], names[i], k, n) * dir <= 0;
  let lo = from;
  let step = 1;
  while (lo + step <= keys.length && before(lo + step - 1)) {
    lo += step;
    step *= 2;
  }
  let hi = Math.min(lo + step - 1, keys.length);
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (before(mid)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function indexIn(s: Sorted, desc: boolean, o: KObj, k: Key, n: string): number {
  const { rows, keys, names } = s;
  for (let i = lowerBound(s, desc, k, n); i < rows.length && keys[i] === k && names[i] === n; i++) if (rows[i] === o) return i;
  return -1;
}

// Sorted rows after a snapshot's changes, by binary search: a few comparisons per change.
function applyChanges(s: Sorted, c: Column, desc: boolean, removed: Set<KObj>, added: KObj[], replaced: Map<KObj, KObj>): Sorted {
  const { rows, keys, names } = s;
  // A changed object whose key and name stay (most changes) keeps its place.
  const inPlace: [number, KObj][] = [];
  const gone: number[] = [];
  for (const o of removed) {
    const i = indexIn(s, desc, o, sortKey(c, o), nameKey(o));
    if (i < 0) {
      // Not found (it should always be): sort the rows again.
      const all = rows.filter((x) => !removed.has(x)).concat(added);
      return sortDecorated(all, c, desc, c === nameColumn ? null : nameOrder(all));
    }
    const nw = replaced.get(o);
    if (nw) carryNameKey(o, nw);
    if (nw && compareRow(sortKey(c, nw), nameKey(nw), keys[i], names[i]) === 0) inPlace.push([i, nw]);
    else gone.push(i);
  }
  const stays = new Set(inPlace.map(([, o]) => o));
  const add = added.filter((o) => !stays.has(o));
  if (gone.length === 0 && add.length === 0) {
    // Patched in place: a copy per batch (30,000 rows, a few times a second) would outlive the
    // engine's young collections and pile up as old garbage, which only its full ones free.
    for (const [i, o] of inPlace) rows[i] = o;
    return s;
  }
  const replace = new Map(inPlace);
  const dir = desc ? -1 : 1;
  // The new rows in order, then their insertion points in the old rows (after equal ones),
  // found before anything moves. The points only grow: each search starts at the one before and
  // strides out from it, which costs a few comparisons when the gaps are short (a listing's
  // pieces), and stays in the part of the rows just read.
  const ins = add.map((o) => ({ o, k: sortKey(c, o), n: nameKey(o), at: 0 }));
  // By name the key is the name: one comparison of texts.
  if (c === nameColumn) ins.sort((a, b) => (a.n < b.n ? -dir : a.n > b.n ? dir : 0));
  else ins.sort((a, b) => compareRow(a.k, a.n, b.k, b.n) * dir);
  let from = 0;
  for (const x of ins) from = x.at = upperFrom(s, desc, x.k, x.n, from);
  const drop = new Set(gone);
  // Made at their size and filled in place: grown a row at a time, the three copies of a large
  // list's rows cost several times as much to allocate, and more young collections.
  // By name, the keys are the names: one array serves as both.
  const size = rows.length - drop.size + ins.length;
  const byName = c === nameColumn;
  const outNames = new Array<string>(size);
  const out: Sorted = { rows: new Array<KObj>(size), keys: byName ? outNames : new Array<Key>(size), names: outNames };
  let p = 0;
  let j = 0;
  for (let i = 0; i <= rows.length; i++) {
    while (p < ins.length && ins[p].at === i) {
      out.rows[j] = ins[p].o;
      if (!byName) out.keys[j] = ins[p].k;
      outNames[j++] = ins[p].n;
      p++;
    }
    if (i === rows.length) break;
    if (drop.size && drop.has(i)) continue;
    out.rows[j] = replace.size ? (replace.get(i) ?? rows[i]) : rows[i];
    if (!byName) out.keys[j] = keys[i];
    outNames[j++] = names[i];
  }
  return out;
}

/**
 * The sorted rows of a list kept from one snapshot to the next: a thousand changes a second
 * at 30,000 rows cost a few binary searches each time, not a sort. The keys and names of the
 * rows are kept beside them, so a comparison looks nothing up. The rows in name order are kept
 * the same way, so a click on another column never sorts by name first. A batch that moves no
 * row patches the last rows in place: callers keep only the rows the last update returned.
 */
export class RowSorter {
  private items: readonly KObj[] | null = null;
  private s: Sorted = { rows: [], keys: [], names: [] };
  // The rows in name order while another column sorts them; null when sorted by name.
  private byName: Sorted | null = null;
  private column: Column | undefined;
  private desc = false;

  update(items: readonly KObj[], columns: readonly Column[], sort: Sort): KObj[] {
    const t0 = spanStart();
    const c = sortColumn(columns, sort);
    const prev = this.column;
    const changes = this.items && c && prev ? snapshotChanges(this.items, items) : null;
    spanEnd('table.changes', t0, () => (changes ? `${changes.removed.size} out, ${changes.added.length} in` : 'none'));
    const t1 = spanStart();
    if (changes && (changes.removed.size || changes.added.length)) {
      this.s = applyChanges(this.s, prev!, this.desc, changes.removed, changes.added, changes.replaced);
      if (this.byName) this.byName = applyChanges(this.byName, nameColumn, false, changes.removed, changes.added, changes.replaced);
    }
    if (!changes || !c) {
      const byName = c === nameColumn ? null : nameOrder(items);
      this.s = sortDecorated(items, c, sort.desc, byName);
      this.byName = byName;
    } else if (c !== prev || sort.desc !== this.desc) {
      const byName = prev === nameColumn ? (this.desc ? reversed(this.s) : this.s) : (this.byName ?? nameOrder(items));
      this.s = sortDecorated(items, c, sort.desc, byName);
      this.byName = c === nameColumn ? null : byName;
    }
    this.items = items;
    this.column = c;
    this.desc = sort.desc;
    spanEnd('table.order', t1, () => `${c?.id} ${this.byName ? 'and name order' : ''}`);
    return this.s.rows;
  }
}

function reversed(s: Sorted): Sorted {
  return { rows: s.rows.slice().reverse(), keys: s.keys.slice().reverse(), names: s.names.slice().reverse() };
}

/** One filter word: a label test ("app=web", "app=" for any value) or a text to find. */
export interface Word {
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

/**
 * Whether every object that passes `next` also passes `prev`: each word of `prev` is implied by
 * one of `next` (the same label test, or a text that contains it). Its rows can then be found
 * among those of `prev`.
 */
export function narrows(next: readonly Word[], prev: readonly Word[]): boolean {
  return prev.every((p) =>
    next.some((n) => (p.label ? !!n.label && n.label.key === p.label.key && n.label.value === p.label.value : !n.label && n.text.includes(p.text))),
  );
}

// The same columns made anew (a list's column set is rebuilt whenever its usage figures come)
// are one owner for the texts, so those stay.
let owners: (readonly Column[])[] = [];
function ownerOf(columns: readonly Column[]): readonly Column[] {
  for (const o of owners) if (o.length === columns.length && o.every((c, i) => c === columns[i])) return o;
  owners = [columns, ...owners.slice(0, 7)];
  return columns;
}

// Columns with a meter show live usage, whose columns are made anew with each poll's figures:
// their texts are kept apart, so a poll does not make every object's text anew.
interface Split {
  fixed: readonly Column[];
  live: readonly Column[];
}
const splits = new WeakMap<readonly Column[], Split>();
function splitOf(columns: readonly Column[]): Split {
  let s = splits.get(columns);
  if (!s) {
    s = { fixed: ownerOf(columns.filter((c) => !c.meter)), live: columns.filter((c) => !!c.meter) };
    splits.set(columns, s);
  }
  return s;
}

// A text holds for the columns it was made from.
const hayCache = ownedMemo<string>('filter text');
const liveCache = ownedMemo<string>('live filter text');

function columnTexts(o: KObj, columns: readonly Column[], parts: string[]): string[] {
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
  return parts;
}

// No word holds white space and the texts are joined by spaces, so a word is in the joined text
// exactly when it is in one of the parts: the fixed and the live parts can be kept apart.
function haystack(o: KObj, fixed: readonly Column[]): string {
  let h = hayCache.get(o, fixed);
  if (h === undefined) {
    h = columnTexts(o, fixed, [String(o?.metadata?.name ?? ''), String(o?.metadata?.namespace ?? '')]).join(' ').toLowerCase();
    hayCache.set(o, fixed, h);
  }
  return h;
}

function liveText(o: KObj, live: readonly Column[]): string {
  let h = liveCache.get(o, live);
  if (h === undefined) {
    h = columnTexts(o, live, []).join(' ').toLowerCase();
    liveCache.set(o, live, h);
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

/**
 * The filter's test of one object: every word must match. Its name, namespace and column texts
 * are worked out once per object and kept, so a test is mostly a search in one text.
 */
export function filterTest(columns: readonly Column[], words: readonly Word[]): (o: KObj) => boolean {
  const { fixed } = splitOf(columns);
  const test = filterTestOn(columns, words);
  return (o) => test(o, haystack(o, fixed));
}

/**
 * The filter's test of one object given its filter text (`filterText`), as `filterTest`: a list's
 * search that keeps the texts by place reads them from there, not from each object.
 */
export function filterTestOn(columns: readonly Column[], words: readonly Word[]): (o: KObj, text: string) => boolean {
  const { live } = splitOf(columns);
  return (o, text) => {
    for (const w of words) {
      if (w.label) {
        if (!labelMatches(o, w.label.key, w.label.value)) return false;
      } else if (!text.includes(w.text) && (live.length === 0 || !liveText(o, live).includes(w.text))) return false;
    }
    return true;
  };
}

/**
 * What an object's filter text is made from: the same for columns that differ only in their
 * live ones, so a usage poll keeps the texts.
 */
export function filterTextColumns(columns: readonly Column[]): readonly Column[] {
  return splitOf(columns).fixed;
}

/** The object's filter text: its name, namespace and the texts of the columns without a meter. */
export function filterText(o: KObj, columns: readonly Column[]): string {
  return haystack(o, splitOf(columns).fixed);
}

/** Objects that pass every word of the filter. */
export function filterRows(items: readonly KObj[], columns: readonly Column[], filter: string): readonly KObj[] {
  const words = parseFilter(filter);
  if (words.length === 0) return items;
  return items.filter(filterTest(columns, words));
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
