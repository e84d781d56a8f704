// @vitest-environment node
import { col, nameColumn, namespaceColumn } from './columns';
import { applyChanges, filterRows, highlight, initialSort, nextSort, OVERSCAN, ROW_HEIGHT, RowSorter, rowWindow, scrollFor, sortRows, snapshotChanges } from './table';
import type { KObj } from './types';

const pod = (name: string, ns = 'a', restarts = 0, labels: Record<string, string> = {}, uid = name): KObj => ({
  metadata: { name, namespace: ns, uid, labels },
  restarts,
});
const restarts = col('restarts', 'Restarts', (o) => o.restarts);
const columns = [nameColumn, namespaceColumn, restarts];
const names = (l: readonly KObj[]) => l.map((o) => o.metadata.name);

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
      expect(s.update(items, columns, sort)).toEqual(sortRows(items, columns, sort));
    }
    // A replacement of everything (a new listing) sorts again.
    items = items.map((o) => pod(o.metadata.name, o.metadata.namespace, rnd(20)));
    expect(s.update(items, columns, sort)).toEqual(sortRows(items, columns, sort));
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

test('changes applied to sorted rows find equal-keyed objects by identity', () => {
  // Same name and key in two namespaces: the right one goes.
  const a = pod('web', 'ns-a', 1, {}, 'u1');
  const b = pod('web', 'ns-b', 1, {}, 'u2');
  const c = pod('api', 'ns-a', 1, {}, 'u3');
  const rows = sortRows([a, b, c], columns, { column: 'restarts', desc: false });
  const b2 = pod('web', 'ns-b', 0, {}, 'u2');
  const cmp = (x: KObj, y: KObj) => sortRows([x, y], columns, { column: 'restarts', desc: false })[0] === x ? -1 : 1;
  const out = applyChanges(rows, new Set([b]), [b2], cmp);
  expect(out).toEqual([b2, c, a]);
  expect(out[2]).toBe(a);
});
