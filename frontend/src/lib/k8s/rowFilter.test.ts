// @vitest-environment node
import { col, nameColumn, namespaceColumn, type Column } from './columns';
import { RowFilter } from './rowFilter';
import { filterRows, narrows, parseFilter } from './table';
import type { KObj } from './types';

const node = col('node', 'Node', (o) => o.spec?.nodeName ?? '');
const columns: Column[] = [nameColumn, namespaceColumn, node];

let version = 0;
const pod = (i: number, app = i % 3 ? 'api' : 'web'): KObj => ({
  metadata: { name: `web-${(i * 7919) % 10007}`, namespace: `ns-${i % 4}`, uid: `u${i}`, labels: { app } },
  spec: { nodeName: `node-${i % 9}` },
  v: version,
});
const pods = (n: number) => Array.from({ length: n }, (_, i) => pod(i));

// A clock that moves one tick per look: `step(now + k)` does about k looks' worth of rows.
function ticking() {
  let t = 0;
  return { clock: () => t++, now: () => t };
}

function drain(f: RowFilter, clock: () => number) {
  for (let n = 0; n < 10_000 && !f.step(clock() + 1, clock); n++);
  expect(f.pending).toBe(false);
}

// The answer shown is always whole: its rows are exactly those of its items passing its text.
function whole(f: RowFilter) {
  const r = f.result!;
  const want = filterRows(r.items, columns, r.text);
  expect(r.rows.length).toBe(want.length);
  expect(r.rows.every((o, i) => o === want[i])).toBe(true);
  expect(r.shown === null ? r.rows.length === r.items.length : r.shown.size === r.rows.length && r.rows.every((o) => r.shown!.has(o))).toBe(true);
}

test.each([
  ['one more letter', ['w', 'we', 'web', 'web-', 'web-1']],
  ['backspaces', ['web-12', 'web-1', 'web-', 'web', '']],
  ['a word turns into a label test', ['app', 'app=', 'app=w', 'app=web', 'app=we']],
  ['a second word', ['web-1', 'web-1 ', 'web-1 ns-2', 'web-1 ns-', 'ns- web-1']],
  ['case and spaces', ['NS-1', ' ns-1 ', 'ns-1 NODE-3', 'node-3']],
])('%s: typed quickly, the filter ends on exactly its rows, and each answer shown is whole', (_, texts) => {
  const items = pods(3000);
  const { clock } = ticking();
  const f = new RowFilter();
  f.want(items, columns, '');
  for (const t of texts) {
    f.want(items, columns, t);
    // A slice of work between keys, never enough for a whole answer.
    f.step(clock() + 2, clock);
    if (f.result) whole(f);
  }
  drain(f, clock);
  whole(f);
  expect(f.result!.text).toBe(texts[texts.length - 1]);
  expect(f.result!.items).toBe(items);
});

test('a stale piece of work never lands after a newer request', () => {
  const items = pods(4000);
  const { clock } = ticking();
  const f = new RowFilter();
  f.want(items, columns, '');
  f.want(items, columns, 'ns-1');
  expect(f.step(clock() + 1, clock)).toBe(false);
  f.want(items, columns, 'ns-2');
  drain(f, clock);
  expect(f.result!.text).toBe('ns-2');
  whole(f);
  // More work asked of it changes nothing.
  f.step(clock() + 50, clock);
  expect(f.result!.text).toBe('ns-2');
  // A newer snapshot replaces the work on the older one: the answer is on the newer items.
  f.want(items, columns, 'node-4');
  f.step(clock() + 1, clock);
  version++;
  const next = items.map((o, i) => (i % 5 ? o : pod(i, 'db')));
  f.want(next, columns, 'node-4');
  drain(f, clock);
  expect(f.result!.items).toBe(next);
  whole(f);
});

test('a narrower text on new items is looked for among all of them, not among the rows shown', () => {
  const items = pods(200);
  const f = new RowFilter();
  f.want(items, columns, 'ns-1');
  drain(f, ticking().clock);
  version++;
  // The new snapshot moves a pod into ns-1.
  const moved: KObj = { ...items[2], metadata: { ...items[2].metadata, namespace: 'ns-1' } };
  const next = items.map((o, i) => (i === 2 ? moved : o));
  f.want(next, columns, 'ns-1 web');
  drain(f, ticking().clock);
  expect(f.result!.rows).toContain(moved);
  whole(f);
});

test('no filter, the answer shown and kept answers come at once', () => {
  const items = pods(3000);
  const f = new RowFilter();
  f.want(items, columns, '');
  expect(f.pending).toBe(false);
  expect(f.result!.shown).toBeNull();
  f.want(items, columns, 'web-1');
  drain(f, ticking().clock);
  f.want(items, columns, 'web-12');
  drain(f, ticking().clock);
  // The backspace takes the kept answer; a text of the same words takes the one shown.
  f.want(items, columns, 'web-1');
  expect(f.pending).toBe(false);
  whole(f);
  f.want(items, columns, 'web-1 ');
  expect(f.pending).toBe(false);
  expect(f.result!.text).toBe('web-1 ');
  // Kept answers hold only for their items.
  version++;
  const next = items.map((o, i) => (i % 2 ? o : pod(i)));
  f.want(next, columns, 'web-12');
  expect(f.pending).toBe(true);
  drain(f, ticking().clock);
  whole(f);
});

test('making the texts ahead comes after the asked work and leaves the answers as they are', () => {
  const items = pods(3000);
  const { clock } = ticking();
  const f = new RowFilter();
  f.want(items, columns, 'ns-3');
  f.warm(items, columns);
  expect(f.busy).toBe(true);
  for (let n = 0; n < 10_000 && f.busy; n++) f.step(clock() + 1, clock);
  expect(f.busy).toBe(false);
  whole(f);
});

test('texts made ahead and practised leave the answer shown as it was, and the next answers are whole', () => {
  const items = pods(3000);
  const { clock } = ticking();
  const f = new RowFilter();
  f.want(items, columns, '');
  f.warm(items, columns);
  for (let n = 0; n < 10_000 && f.busy; n++) f.step(clock() + 1, clock);
  expect(f.busy).toBe(false);
  expect(f.result!.text).toBe('');
  expect(f.result!.rows).toBe(items);
  for (const t of ['web-1', 'web-12', 'app=web web-1']) {
    f.want(items, columns, t);
    drain(f, clock);
    whole(f);
  }
  // A new snapshot of the same objects: its own places.
  const next = [...items].reverse();
  f.want(next, columns, 'web-1');
  drain(f, clock);
  whole(f);
  expect(f.result!.items).toBe(next);
});

test.each([
  ['web-1', 'web', true],
  ['web', 'web-1', false],
  ['web ns-1', 'ns-1', true],
  ['ns-1', 'web ns-1', false],
  ['app=web', 'app=web', true],
  ['app=web', 'app=we', false],
  ['app=', 'app', false],
  ['app', 'app=', false],
  ['x', '', true],
])('%j narrows %j: %s', (next, prev, want) => {
  expect(narrows(parseFilter(next), parseFilter(prev))).toBe(want);
});
