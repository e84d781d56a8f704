// @vitest-environment node
import { col, nameColumn, namespaceColumn, type Column } from './columns';
import { filterRows, highlight, initialSort, naturalKey, nextSort, OVERSCAN, ROW_HEIGHT, RowSorter, rowWindow, scrollFor, sortRows, snapshotChanges } from './table';
import type { KObj } from './types';

const pod = (name: string, ns = 'a', restarts = 0, labels: Record<string, string> = {}, uid = name): KObj => ({
  metadata: { name, namespace: ns, uid, labels },
  restarts,
});
const restarts = col('restarts', 'Restarts', (o) => o.restarts);
const columns = [nameColumn, namespaceColumn, restarts];
const names = (l: readonly KObj[]) => l.map((o) => o.metadata.name);
// The same objects in the same order (identity, which a deep comparison would not check).
const same = (a: readonly KObj[], b: readonly KObj[]) => expect(a.length === b.length && a.every((o, i) => o === b[i])).toBe(true);

test('sort: numbers as numbers, texts in natural order, ties by name, descending reverses all', () => {
  const items = [pod('web-10', 'a', 2), pod('web-9', 'b', 10), pod('api', 'a', 2), pod('web-100', 'c', 0)];
  expect(names(sortRows(items, columns, { column: 'name', desc: false }))).toEqual(['api', 'web-9', 'web-10', 'web-100']);
  expect(names(sortRows(items, columns, { column: 'restarts', desc: false }))).toEqual(['web-100', 'api', 'web-10', 'web-9']);
  expect(names(sortRows(items, columns, { column: 'restarts', desc: true }))).toEqual(['web-9', 'web-10', 'api', 'web-100']);
  expect(names(sortRows(items, columns, { column: 'gone', desc: false }))).toEqual(['api', 'web-9', 'web-10', 'web-100']);
  expect(initialSort('-lastSeen')).toEqual({ column: 'lastSeen', desc: true });
  expect(initialSort(undefined)).toEqual({ column: 'name', desc: false });
  expect(nextSort({ column: 'name', desc: false }, 'name')).toEqual({ column: 'name', desc: true });
  expect(nextSort({ column: 'name', desc: true }, 'restarts')).toEqual({ column: 'restarts', desc: false });
});

test('a text column of few values and one of many sort alike: by natural text, ties by name', () => {
  const node = col('node', 'Node', (o) => o.node);
  // 200 rows on 5 nodes (sorted through ranks) and on 150 (sorted by text), in a scrambled order.
  for (const spread of [5, 150]) {
    const items: KObj[] = Array.from({ length: 200 }, (_, i) => ({ ...pod(`p-${(i * 37) % 200}`, i % 3 ? 'a' : 'b'), node: `node-${(i * 13) % spread}` }));
    const natural = (t: string) => t.replace(/\d+/g, (d) => d.padStart(16, '0'));
    const want = [...items].sort((x, y) => {
      const a = natural(x.node), b = natural(y.node);
      if (a !== b) return a < b ? -1 : 1;
      const m = natural(x.metadata.name) + '\0' + x.metadata.namespace, n = natural(y.metadata.name) + '\0' + y.metadata.namespace;
      return m < n ? -1 : m > n ? 1 : 0;
    });
    same(sortRows(items, [nameColumn, node], { column: 'node', desc: false }), want);
    same(sortRows(items, [nameColumn, node], { column: 'node', desc: true }), [...want].reverse());
    // Numbers too: 4 distinct restart counts, or 200.
    for (const r of items) r.restarts = spread === 5 ? (r.metadata.name.length * 7) % 4 : Number(r.metadata.name.slice(2)) * 3;
    const nameOf = (o: KObj) => natural(o.metadata.name) + '\0' + o.metadata.namespace;
    const byName = [...items].sort((x, y) => (nameOf(x) < nameOf(y) ? -1 : 1));
    const nameRank = new Map(byName.map((o, i) => [o, i]));
    const byRestarts = [...items];
    byRestarts.sort((x, y) => x.restarts - y.restarts || nameRank.get(x)! - nameRank.get(y)!);
    same(sortRows(items, [nameColumn, restarts, node], { column: 'restarts', desc: false }), byRestarts);
  }
});

// Some hundred sorts of 3,000 rows: a loaded machine needs more than the default time.
test('the kept order after changes equals a fresh sort', () => {
  let seed = 7;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) % n);
  let items: KObj[] = Array.from({ length: 3000 }, (_, i) => pod(`p-${i}`, `ns-${i % 5}`, rnd(20)));
  for (const sort of [{ column: 'restarts', desc: false }, { column: 'name', desc: true }, { column: 'namespace', desc: false }]) {
    const s = new RowSorter();
    s.update(items, columns, sort);
    for (let round = 0; round < 30; round++) {
      const next = items.slice();
      // As the list cache changes its items: replaced in place, deleted, added at the end.
      for (let k = 0; k < 20; k++) {
        const i = rnd(next.length);
        next[i] = pod(next[i].metadata.name, next[i].metadata.namespace, rnd(20));
      }
      next.splice(rnd(next.length), 1);
      next.push(pod(`new-${round}-${sort.column}`, 'ns-1', rnd(20)));
      items = next;
      same(s.update(items, columns, sort), sortRows(items, columns, sort));
    }
    // A replacement of everything (a new listing) sorts again.
    items = items.map((o) => pod(o.metadata.name, o.metadata.namespace, rnd(20)));
    same(s.update(items, columns, sort), sortRows(items, columns, sort));
  }
}, 30_000);

test('many new rows at once (a listing\'s piece), several in each gap, go where a fresh sort puts them', () => {
  // The generator's high bits: its low ones repeat every few calls.
  let seed = 5;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) >>> 12) % n;
  for (const sort of [{ column: 'name', desc: false }, { column: 'name', desc: true }, { column: 'restarts', desc: false }, { column: 'restarts', desc: true }]) {
    let items: KObj[] = Array.from({ length: 1000 }, (_, i) => pod(`p-${i * 3}`, `ns-${i % 4}`, rnd(5)));
    const taken = new Set(items.map((o) => `${o.metadata.namespace}/${o.metadata.name}`));
    const s = new RowSorter();
    s.update(items, columns, sort);
    for (const more of [1500, 300, 255]) {
      // Names between, before and after the old ones, twins in other namespaces among them.
      const added: KObj[] = [];
      while (added.length < more) {
        const o = pod(`p-${rnd(4000) - 500}`, `ns-${rnd(6)}`, rnd(5));
        const id = `${o.metadata.namespace}/${o.metadata.name}`;
        if (taken.has(id)) continue;
        taken.add(id);
        added.push(o);
      }
      items = items.concat(added);
      same(s.update(items, columns, sort), sortRows(items, columns, sort));
    }
  }
});

test('switching columns and directions between changes gives a fresh sort\'s order every time', () => {
  let seed = 11;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) % n);
  let items: KObj[] = Array.from({ length: 500 }, (_, i) => pod(`p-${i % 250}`, `ns-${i % 3}`, rnd(6), {}, `u${i}`));
  const s = new RowSorter();
  const sorts = ['restarts', 'namespace', 'name', 'restarts', 'name', 'namespace'].flatMap((column) => [{ column, desc: false }, { column, desc: true }]);
  for (let round = 0; round < 40; round++) {
    const sort = sorts[round % sorts.length];
    const next = items.slice();
    for (let k = 0; k < 5; k++) {
      const i = rnd(next.length);
      next[i] = pod(next[i].metadata.name, next[i].metadata.namespace, rnd(6), {}, next[i].metadata.uid);
    }
    if (round % 3 === 0) next.splice(rnd(next.length), 1);
    if (round % 4 === 0) next.push(pod(`p-${rnd(250)}`, 'ns-9', rnd(6), {}, `new-${round}`));
    items = next;
    same(s.update(items, columns, sort), sortRows(items, columns, sort));
    // The same items again under the next sort: a column switch with no changes.
    const after = sorts[(round + 1) % sorts.length];
    same(s.update(items, columns, after), sortRows(items, columns, after));
  }
});

test('snapshot changes: replaced, gone, inserted and added objects; large changes give null', () => {
  const [a, b, c, d] = ['a', 'b', 'c', 'd'].map((n) => pod(n));
  const b2 = pod('b');
  const ch = snapshotChanges([a, b, c, d], [a, pod('x'), b2, c, pod('e')])!;
  expect([...ch.removed]).toEqual([b, d]);
  expect(names(ch.added)).toEqual(['x', 'b', 'e']);
  expect(snapshotChanges([a, b, c], [c])!.removed).toEqual(new Set([a, b]));
  const many = Array.from({ length: 1000 }, (_, i) => pod(`x${i}`));
  expect(snapshotChanges(many, many.map((o) => pod(o.metadata.name)))).toBeNull();
  // Rows arriving in pieces are only additions, however many.
  expect(snapshotChanges(many.slice(0, 10), many)!.added).toHaveLength(990);
});

test.each([
  ['', 4],
  ['app=web', 2],
  ['APP=WEB', 2],
  ['app=', 3],
  ['tier=', 0],
  ['web ns-b', 1],
  ['web-1', 2],
  ['=web', 0],
])('filter %j keeps %i', (filter, n) => {
  const items = [pod('web-1', 'ns-a', 0, { app: 'web' }), pod('web-10', 'ns-b', 0, { App: 'Web' }), pod('api', 'ns-a', 0, { app: 'api' }), pod('db', 'ns-c')];
  expect(filterRows(items, columns, filter)).toHaveLength(n);
});

test('usage columns are filtered by their figures of the moment, the other columns by texts kept across polls', () => {
  const items = [pod('web-1', 'ns-a'), pod('web-2', 'ns-b')];
  let made = 0;
  // As the usage columns are: made anew with each poll's figures, a meter on each.
  const usage = (figures: Record<string, string>): Column => ({
    id: 'usage-cpu', title: 'CPU', width: '92px', value: () => 0, meter: () => null,
    render: (o) => figures[o.metadata.name] ?? '',
  });
  const counted = col('node', 'Node', (o) => (made++, `node-${o.metadata.name.slice(-1)}`));
  const at = (figures: Record<string, string>) => [nameColumn, namespaceColumn, counted, usage(figures)];
  const first = at({ 'web-1': '250m', 'web-2': '10m' });
  expect(names(filterRows(items, first, '250m'))).toEqual(['web-1']);
  expect(names(filterRows(items, first, 'node-2'))).toEqual(['web-2']);
  const texts = made;
  const next = at({ 'web-1': '12m', 'web-2': '250m' });
  expect(names(filterRows(items, next, '250m'))).toEqual(['web-2']);
  expect(names(filterRows(items, next, 'node-1 12m'))).toEqual(['web-1']);
  expect(names(filterRows(items, next, 'node-1 250m'))).toEqual([]);
  expect(made).toBe(texts);
});

test('the row window: the rows in view plus 8 each side, clamped to the list', () => {
  expect(rowWindow(30000, 0, 360)).toEqual({ start: 0, end: 10 + OVERSCAN });
  expect(rowWindow(30000, 1000 * ROW_HEIGHT, 360)).toEqual({ start: 1000 - OVERSCAN, end: 1010 + OVERSCAN });
  expect(rowWindow(5, 0, 360)).toEqual({ start: 0, end: 5 });
  expect(scrollFor(3, 0, 360)).toBeNull();
  expect(scrollFor(100, 0, 360)).toBe(100 * ROW_HEIGHT - 120);
});

test('highlight marks every word, as plain text pieces', () => {
  expect(highlight('web-web <b>', 'web <b')).toEqual([
    { text: 'web', hit: true },
    { text: '-', hit: false },
    { text: 'web', hit: true },
    { text: ' ', hit: false },
    { text: '<b', hit: true },
    { text: '>', hit: false },
  ]);
  expect(highlight('abc', 'app=x')).toEqual([{ text: 'abc', hit: false }]);
});

test('kept rows: a change that keeps its key keeps its place; one that moves, and twins in two namespaces, go where a fresh sort puts them', () => {
  const a = pod('web', 'ns-a', 1, {}, 'u1');
  const b = pod('web', 'ns-b', 1, {}, 'u2');
  const c = pod('api', 'ns-a', 1, {}, 'u3');
  const sort = { column: 'restarts', desc: false };
  const s = new RowSorter();
  const first = s.update([a, b, c], columns, sort);
  expect(first).toEqual([c, a, b]);
  // Same key: the new version takes the old one's place, the others are the same objects.
  const b2 = pod('web', 'ns-b', 1, {}, 'u2');
  const kept = s.update([a, b2, c], columns, sort);
  // Patched in place: no copy of all rows per batch.
  expect(kept).toBe(first);
  expect(kept[0]).toBe(c);
  expect(kept[1]).toBe(a);
  expect(kept[2]).toBe(b2);
  // A new key moves it; its twin in the other namespace stays.
  const b3 = pod('web', 'ns-b', 0, {}, 'u2');
  const moved = s.update([a, b3, c], columns, sort);
  expect(moved).toEqual([b3, c, a]);
  expect(moved[0]).toBe(b3);
  expect(moved[2]).toBe(a);
  // Descending, with a removal and an addition at once.
  const d = pod('db', 'ns-a', 5, {}, 'u4');
  const desc = { column: 'restarts', desc: true };
  s.update([a, b3, c], columns, desc);
  expect(s.update([a, c, d], columns, desc)).toEqual(sortRows([a, c, d], columns, desc));
  expect(names(s.update([a, c, d], columns, desc))).toEqual(['db', 'web', 'api']);
});

test('mixed numbers and texts in one column sort by the comparison, as the kept order does', () => {
  const mixed = col('v', 'V', (o) => o.restarts);
  const items = [pod('a', 'x', 10), pod('b', 'x', 'n/a' as unknown as number), pod('c', 'x', 9), pod('d', 'x', 2)];
  const sort = { column: 'v', desc: false };
  expect(names(sortRows(items, [nameColumn, mixed], sort))).toEqual(['d', 'c', 'a', 'b']);
  const s = new RowSorter();
  s.update(items, [nameColumn, mixed], sort);
  const next = [...items.slice(0, 3), pod('d', 'x', 11)];
  expect(s.update(next, [nameColumn, mixed], sort)).toEqual(sortRows(next, [nameColumn, mixed], sort));
});

test('a new version under another name or namespace moves where a fresh sort puts it', () => {
  const items = [pod('a-1', 'x', 0, {}, 'u1'), pod('b-2', 'x', 0, {}, 'u2'), pod('c-3', 'x', 0, {}, 'u3')];
  for (const sort of [{ column: 'name', desc: false }, { column: 'restarts', desc: false }]) {
    const s = new RowSorter();
    s.update(items, columns, sort);
    for (const nw of [pod('z-9', 'x', 0, {}, 'u1'), pod('c-3', 'a', 0, {}, 'u3'), pod('b-2', 'x', 0, {}, 'u2')]) {
      const next = items.map((o) => (o.metadata.uid === nw.metadata.uid ? nw : o));
      same(s.update(next, columns, sort), sortRows(next, columns, sort));
      s.update(items, columns, sort);
    }
  }
});

test('the natural key pads every digit run to 16 places, as a replace of each run would', () => {
  const reference = (t: string) => t.replace(/\d+/g, (d) => (d.length >= 16 ? d : d.padStart(16, '0')));
  const texts = ['', 'a', '0', '9', '42', 'web', 'web-7f3a9b2c1d-ab12c', 'node-12', '1a22b333', 'x00001', '10.244.3.17',
    '12345678901234567890x', 'a-0000000000000000001-b', 'é1一2', '-1.5e3', 'v1.27.3+k3s1', 'ends in 7'];
  let seed = 7;
  for (let i = 0; i < 500; i++) {
    let t = '';
    for (let n = (seed = (seed * 1103515245 + 12345) >>> 0) % 24; n > 0; n--) t += 'a0-9b5.z'[(seed = (seed * 1103515245 + 12345) >>> 0) % 8];
    texts.push(t);
  }
  for (const t of texts) expect(naturalKey(t)).toBe(reference(t));
});
