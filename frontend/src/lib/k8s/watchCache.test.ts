// @vitest-environment node
import { col, nameColumn } from './columns';
import { RowSorter, snapshotChanges, sortRows } from './table';
import { FLUSH_MS, flushDelay, listKey, MAX_FLUSH_MS, NOTIFY_APART_MS, NOTIFY_APART_ROWS, PARTIAL_MS, partialDelay, RELEASE_MS, RETRY_MS, SIBLINGS_LIMIT, WatchCache, type WatchEvent } from './watchCache';

const gvr = { group: '', version: 'v1', resource: 'pods' };
const pod = (name: string, uid = name, extra: object = {}) => ({ metadata: { name, namespace: 'ns', uid }, ...extra });

interface FakeCall {
  cluster: string;
  handler: (ev: WatchEvent) => void;
  closed: boolean;
  resolve: () => void;
  reject: (e: unknown) => void;
}

function fake() {
  const calls: FakeCall[] = [];
  const cache = new WatchCache({
    open(handler) {
      const c = { handler, closed: false } as FakeCall;
      calls.push(c);
      return { close: () => (c.closed = true) };
    },
    watch(cluster) {
      const c = calls[calls.length - 1];
      c.cluster = cluster;
      return new Promise<void>((res, rej) => {
        c.resolve = res;
        c.reject = rej;
      });
    },
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
  });
  return { cache, calls };
}

const key = listKey('c1', gvr, 'ns');
beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('two users share one stream; leaving keeps it 90 s; returning shows items at once', async () => {
  const { cache, calls } = fake();
  let seen = 0;
  const off1 = cache.subscribe(key, 'c1', gvr, 'ns', () => seen++);
  const off2 = cache.subscribe(key, 'c1', gvr, 'ns', () => seen++);
  expect(calls).toHaveLength(1);
  calls[0].handler({ type: 'SYNC', items: [pod('a'), pod('b')] });
  calls[0].handler({ type: 'ADDED', object: pod('c') });
  expect(cache.snapshot(key).loading).toBe(true);
  vi.advanceTimersByTime(FLUSH_MS);
  expect(seen).toBe(2);
  expect(cache.snapshot(key)).toEqual({ items: [pod('a'), pod('b'), pod('c')], loading: false });
  off1();
  off2();
  vi.advanceTimersByTime(RELEASE_MS - 1);
  expect(calls[0].closed).toBe(false);
  const off3 = cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  expect(calls).toHaveLength(1);
  expect(cache.snapshot(key).items).toHaveLength(3);
  off3();
  vi.advanceTimersByTime(RELEASE_MS);
  expect(calls[0].closed).toBe(true);
  expect(cache.has(key)).toBe(false);
});

test.each<[string, WatchEvent[], { names: string[]; loading: boolean; error?: string }]>([
  ['SYNC without items empties and ends loading', [{ type: 'SYNC' }], { names: [], loading: false }],
  ['ERROR then SYNC in one batch leaves no error', [{ type: 'ERROR', error: 'boom' }, { type: 'SYNC', items: [pod('a')] }], { names: ['a'], loading: false }],
  ['ERROR before SYNC ends loading with the error', [{ type: 'ERROR', error: 'forbidden' }], { names: [], loading: false, error: 'forbidden' }],
  ['known identity keeps its place', [{ type: 'SYNC', items: [pod('a'), pod('b')] }, { type: 'MODIFIED', object: pod('a', 'a', { v: 2 }) }], { names: ['a', 'b'], loading: false }],
  ['delete removes, re-add goes last', [{ type: 'SYNC', items: [pod('a'), pod('b')] }, { type: 'DELETED', object: pod('a') }, { type: 'ADDED', object: pod('a') }], { names: ['b', 'a'], loading: false }],
  ['identity without uid is namespace/name', [{ type: 'ADDED', object: { metadata: { name: 'x', namespace: 'ns' } } }, { type: 'DELETED', object: { metadata: { name: 'x', namespace: 'ns' } } }], { names: [], loading: false }],
  ['deleting an unknown object changes nothing', [{ type: 'DELETED', object: pod('zz') }], { names: [], loading: true }],
])('%s', (_n, events, want) => {
  const { cache, calls } = fake();
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  for (const ev of events) calls[0].handler(ev);
  vi.advanceTimersByTime(FLUSH_MS);
  const s = cache.snapshot(key);
  expect({ names: s.items.map((o) => o.metadata.name), loading: s.loading, ...(s.error !== undefined ? { error: s.error } : {}) }).toEqual(want);
});

test('an error stays until the next SYNC', () => {
  const { cache, calls } = fake();
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  calls[0].handler({ type: 'SYNC', items: [pod('a')] });
  calls[0].handler({ type: 'ERROR', error: 'e1' });
  vi.advanceTimersByTime(FLUSH_MS);
  calls[0].handler({ type: 'ADDED', object: pod('b') });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(cache.snapshot(key)).toMatchObject({ error: 'e1', loading: false });
  expect(cache.snapshot(key).items).toHaveLength(2);
  calls[0].handler({ type: 'SYNC', items: [] });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(cache.snapshot(key).error).toBeUndefined();
});

test('a watch that cannot start shows its error and retries every 5 s while in use', async () => {
  const { cache, calls } = fake();
  const off = cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  calls[0].reject(new Error('cannot connect'));
  await vi.advanceTimersByTimeAsync(0);
  expect(cache.snapshot(key)).toEqual({ items: [], loading: false, error: 'cannot connect' });
  await vi.advanceTimersByTimeAsync(RETRY_MS - 1);
  expect(calls).toHaveLength(1);
  await vi.advanceTimersByTimeAsync(1);
  expect(calls).toHaveLength(2);
  // A second user during a pending retry opens nothing new.
  calls[1].resolve();
  await vi.advanceTimersByTimeAsync(0);
  const off2 = cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  expect(calls).toHaveLength(2);
  off();
  off2();
  await vi.advanceTimersByTimeAsync(RETRY_MS);
  expect(calls).toHaveLength(2);
});

test('restarting a cluster reopens lists in use and drops the rest', async () => {
  const { cache, calls } = fake();
  const other = listKey('c1', gvr, 'other');
  const elsewhere = listKey('c2', gvr, 'ns');
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  cache.subscribe(other, 'c1', gvr, 'other', () => {})();
  cache.subscribe(elsewhere, 'c2', gvr, 'ns', () => {});
  calls[0].handler({ type: 'SYNC', items: [pod('a')] });
  vi.advanceTimersByTime(FLUSH_MS);
  cache.restartCluster('c1');
  expect(calls[0].closed && calls[1].closed).toBe(true);
  expect(calls[2].closed).toBe(false);
  expect(cache.has(other)).toBe(false);
  expect(cache.snapshot(key)).toEqual({ items: [pod('a')], loading: true });
  expect(calls).toHaveLength(4);
  // Late events and the end of the old call touch nothing.
  calls[0].handler({ type: 'SYNC', items: [] });
  calls[0].resolve();
  await vi.advanceTimersByTimeAsync(RETRY_MS + FLUSH_MS);
  expect(calls).toHaveLength(4);
  expect(cache.snapshot(key).items).toHaveLength(1);
});

test('no stream at all shows the reason and retries', async () => {
  let opens = 0;
  const cache = new WatchCache({
    open() {
      opens++;
      throw new Error('This page is not running inside the Tarnwick window');
    },
    watch: () => Promise.resolve(),
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
  });
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  expect(cache.snapshot(key)).toEqual({ items: [], loading: false, error: 'This page is not running inside the Tarnwick window' });
  await vi.advanceTimersByTimeAsync(RETRY_MS);
  expect(opens).toBe(2);
});

test('a listing in pieces shows as it comes the first time, and replaces the list at its end later', () => {
  const { cache, calls } = fake();
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  calls[0].handler({ type: 'SYNC', items: [pod('a'), pod('b')], more: true });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(cache.snapshot(key)).toEqual({ items: [pod('a'), pod('b')], loading: true });
  calls[0].handler({ type: 'SYNC', items: [pod('c')] });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(cache.snapshot(key)).toEqual({ items: [pod('a'), pod('b'), pod('c')], loading: false });
  // A re-list: the old items stay until the last piece, then only the new listing counts.
  calls[0].handler({ type: 'ERROR', error: 'gone' });
  calls[0].handler({ type: 'SYNC', items: [pod('b')], more: true });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(cache.snapshot(key).items.map((o) => o.metadata.name)).toEqual(['a', 'b', 'c']);
  calls[0].handler({ type: 'SYNC', more: true });
  calls[0].handler({ type: 'SYNC', items: [pod('d')] });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(cache.snapshot(key)).toEqual({ items: [pod('b'), pod('d')], loading: false });
});

test('the pieces of a first listing show at most every PARTIAL_MS; an ERROR abandons a cut listing', () => {
  const { cache, calls } = fake();
  let notified = 0;
  cache.subscribe(key, 'c1', gvr, 'ns', () => notified++);
  calls[0].handler({ type: 'SYNC', items: [pod('a')], more: true });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(notified).toBe(1);
  calls[0].handler({ type: 'SYNC', items: [pod('b')], more: true });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(notified).toBe(1);
  vi.advanceTimersByTime(PARTIAL_MS);
  expect(notified).toBe(2);
  expect(cache.snapshot(key).items).toHaveLength(2);
  calls[0].handler({ type: 'ERROR', error: 'connection reset' });
  vi.advanceTimersByTime(FLUSH_MS);
  expect(cache.snapshot(key)).toEqual({ items: [pod('a'), pod('b')], loading: false, error: 'connection reset' });
  calls[0].handler({ type: 'SYNC', items: [pod('c')] });
  vi.advanceTimersByTime(PARTIAL_MS);
  expect(cache.snapshot(key)).toEqual({ items: [pod('c')], loading: false });
});

test.each([
  [0, PARTIAL_MS],
  [30_000, PARTIAL_MS],
  [150_000, 1_500],
])('the pieces of a first listing of %i rows so far show %i ms apart', (rows, ms) => {
  expect(partialDelay(rows)).toBe(ms);
});

test('a large list is told of a showing a frame after the task that made it, once however many showings came between', () => {
  const { cache, calls } = fake();
  let told = 0;
  let seen = 0;
  const off = cache.subscribe(key, 'c1', gvr, 'ns', () => {
    told++;
    seen = cache.snapshot(key).items.length;
  });
  const small = Array.from({ length: NOTIFY_APART_ROWS - 1 }, (_, i) => pod(`p${i}`));
  calls[0].handler({ type: 'SYNC', items: small });
  vi.advanceTimersByTime(flushDelay(0));
  // Below the size: told within the showing's own task.
  expect(told).toBe(1);
  calls[0].handler({ type: 'ADDED', object: pod('last') });
  vi.advanceTimersByTime(flushDelay(small.length) - 1);
  expect(told).toBe(1);
  vi.advanceTimersByTime(1);
  // The showing is made (and read by anyone who looks), the listeners hear of it a frame later.
  expect(cache.snapshot(key).items).toHaveLength(NOTIFY_APART_ROWS);
  expect(told).toBe(1);
  calls[0].handler({ type: 'ADDED', object: pod('later') });
  vi.advanceTimersByTime(NOTIFY_APART_MS - 1);
  expect(told).toBe(1);
  vi.advanceTimersByTime(1);
  expect(told).toBe(2);
  expect(seen).toBe(NOTIFY_APART_ROWS);
  // Leaving with a call to the listeners still due: none reaches the one who left, and once the
  // list is gone no timer is left.
  calls[0].handler({ type: 'DELETED', object: pod('later') });
  vi.advanceTimersToNextTimer();
  expect(cache.snapshot(key).items).toHaveLength(NOTIFY_APART_ROWS);
  expect(told).toBe(2);
  off();
  vi.advanceTimersByTime(RELEASE_MS + 1);
  expect(told).toBe(2);
  expect(cache.has(key)).toBe(false);
  expect(vi.getTimerCount()).toBe(0);
});

test('a first listing shown piece by piece hands each showing its new rows, in the listing order', () => {
  const { cache, calls } = fake();
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  const columns = [nameColumn];
  const sort = { column: 'name', desc: false };
  const sorter = new RowSorter();
  const names: string[] = [];
  let before = cache.snapshot(key).items;
  for (let piece = 0; piece < 6; piece++) {
    // Each piece repeats one name of the piece before (a listing may), which keeps its place.
    const items = Array.from({ length: 40 }, (_, i) => pod(`p${piece}-${(i * 7) % 40}`));
    if (piece > 0) items.push(pod(`p${piece - 1}-3`, `p${piece - 1}-3`, { v: piece }));
    for (const o of items) if (!names.includes(o.metadata.name)) names.push(o.metadata.name);
    calls[0].handler({ type: 'SYNC', items, more: piece < 5 });
    vi.advanceTimersByTime(PARTIAL_MS);
    const after = cache.snapshot(key).items;
    expect(after.map((o) => o.metadata.name)).toEqual(names);
    expect(after).not.toBe(before);
    if (piece > 0) {
      // Only this piece's rows are new (and the replaced one gone); the rows before stay as they were.
      const ch = snapshotChanges(before, after)!;
      expect(ch.added).toHaveLength(40 + 1);
      expect([...ch.removed].map((o) => o.metadata.name)).toEqual([`p${piece - 1}-3`]);
      expect(before.every((o) => o.metadata.name !== `p${piece - 1}-3` || !('v' in o))).toBe(true);
    }
    expect(sorter.update(after, columns, sort)).toEqual(sortRows(after, columns, sort));
    before = after;
  }
  expect(cache.snapshot(key).loading).toBe(false);
});

test('a listing after one cut short starts from no rows', () => {
  const { cache, calls } = fake();
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  calls[0].handler({ type: 'SYNC', items: [pod('a'), pod('b')], more: true });
  vi.advanceTimersByTime(FLUSH_MS);
  calls[0].handler({ type: 'SYNC', items: [pod('c')], more: true });
  calls[0].handler({ type: 'ERROR', error: 'gone' });
  vi.advanceTimersByTime(PARTIAL_MS);
  expect(cache.snapshot(key).items.map((o) => o.metadata.name)).toEqual(['a', 'b', 'c']);
  calls[0].handler({ type: 'SYNC', items: [pod('b')], more: true });
  calls[0].handler({ type: 'SYNC', items: [pod('d')] });
  vi.advanceTimersByTime(PARTIAL_MS);
  expect(cache.snapshot(key)).toEqual({ items: [pod('b'), pod('d')], loading: false });
});

test('a changed object takes the parts it shares with the version it replaces', () => {
  const { cache, calls } = fake();
  const off = cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  const spec = () => ({ spec: { nodeName: 'n1', containers: [{ name: 'app', image: 'web:1' }] } });
  calls[0].handler({ type: 'SYNC', items: [pod('a', 'a', { ...spec(), status: { phase: 'Pending' } }), pod('b')] });
  vi.advanceTimersByTime(FLUSH_MS);
  const [oldA, oldB] = cache.snapshot(key).items;
  calls[0].handler({ type: 'MODIFIED', object: pod('a', 'a', { ...spec(), status: { phase: 'Running' } }) });
  vi.advanceTimersByTime(FLUSH_MS);
  const [a, b] = cache.snapshot(key).items;
  expect(a).not.toBe(oldA);
  expect(a.spec).toBe(oldA.spec);
  expect(a.status).toEqual({ phase: 'Running' });
  expect(oldA.status).toEqual({ phase: 'Pending' });
  expect(b).toBe(oldB);
  off();
});

// A pod of a ReplicaSet as the API server sends it: what differs between siblings is given.
const replica = (name: string, owner: string, vol: string, node = 'n1') =>
  JSON.parse(
    JSON.stringify({
      metadata: {
        name, namespace: 'ns', uid: `uid-${name}`, labels: { app: 'web', hash: owner },
        ownerReferences: [{ kind: 'ReplicaSet', name: `web-${owner}`, uid: owner, controller: true }],
      },
      spec: {
        nodeName: node,
        containers: [{ name: 'web', env: [{ name: 'LOG', value: 'info' }], ports: [{ containerPort: 80 }], volumeMounts: [{ name: vol }] }],
        tolerations: [{ key: 'unreachable', operator: 'Exists' }],
      },
      status: { phase: 'Running', conditions: [{ type: 'Ready', status: 'True' }] },
    }),
  );

function listed(events: WatchEvent[]) {
  const { cache, calls } = fake();
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  const texts: string[] = [];
  for (const ev of events) {
    // Every object is checked against what it read before the cache took it.
    for (const o of ev.items ?? (ev.object ? [ev.object] : [])) texts.push(JSON.stringify(o));
    calls[0].handler(ev);
    vi.advanceTimersByTime(FLUSH_MS);
  }
  const items = cache.snapshot(key).items;
  return { cache, calls, items, byName: (n: string) => items.find((o) => o.metadata.name === n)! , texts };
}

type Path = (o: ReturnType<typeof replica>) => unknown;
const env: Path = (o) => o.spec.containers[0].env;
const ports: Path = (o) => o.spec.containers[0].ports;
const tolerations: Path = (o) => o.spec.tolerations;
const conditions: Path = (o) => o.status.conditions;
const owners: Path = (o) => o.metadata.ownerReferences;
const labels: Path = (o) => o.metadata.labels;
const status: Path = (o) => o.status;
const container: Path = (o) => o.spec.containers[0];
const spec: Path = (o) => o.spec;
const metadata: Path = (o) => o.metadata;

test.each<[string, WatchEvent[], string, string, Path[], Path[]]>([
  ['siblings of one listing share their equal parts', [{ type: 'SYNC', items: [replica('a', 'rs1', 'v1'), replica('b', 'rs1', 'v2')] }],
    'a', 'b', [env, ports, tolerations, conditions, owners, labels, status], [container, spec, metadata]],
  ['an object with another owner shares with the last one taken', [{ type: 'SYNC', items: [replica('a', 'rs1', 'v1'), replica('b', 'rs2', 'v1', 'n2')] }],
    'a', 'b', [env, ports, tolerations, conditions, status, container], [owners, labels, spec, metadata]],
  ['a sibling is preferred to the last one taken', [{ type: 'SYNC', items: [replica('a', 'rs1', 'v1'), replica('x', 'rs2', 'v9', 'n2')] }, { type: 'ADDED', object: replica('b', 'rs1', 'v1') }],
    'a', 'b', [owners, labels, spec, container], [metadata]],
  ['an ADDED object shares with the listed ones', [{ type: 'SYNC', items: [replica('a', 'rs1', 'v1')] }, { type: 'ADDED', object: replica('b', 'rs1', 'v2') }],
    'a', 'b', [env, owners, status], [container, metadata]],
])('%s', (_n, events, x, y, shared, own) => {
  const { byName, items, texts } = listed(events);
  const a = byName(x);
  const b = byName(y);
  for (const p of shared) expect(p(b)).toBe(p(a));
  for (const p of own) expect(p(b)).not.toBe(p(a));
  // Sharing changes what no object reads, the reference's included.
  const read = new Map(texts.map((t) => [JSON.parse(t).metadata.name, t]));
  for (const o of items) expect(JSON.stringify(o)).toBe(read.get(o.metadata.name));
});

test('a change to one sibling leaves the other as it was', () => {
  const { calls, cache, byName } = listed([{ type: 'SYNC', items: [replica('a', 'rs1', 'v1'), replica('b', 'rs1', 'v1')] }]);
  const b = byName('b');
  const before = JSON.stringify(b);
  const changed = replica('a', 'rs1', 'v1');
  changed.status.phase = 'Failed';
  changed.status.conditions[0].status = 'False';
  changed.spec.containers[0].env.push({ name: 'DEBUG', value: '1' });
  calls[0].handler({ type: 'MODIFIED', object: changed });
  vi.advanceTimersByTime(FLUSH_MS);
  const items = cache.snapshot(key).items;
  const a = items.find((o) => o.metadata.name === 'a')!;
  expect(items.find((o) => o.metadata.name === 'b')).toBe(b);
  expect(JSON.stringify(b)).toBe(before);
  expect(a.status.phase).toBe('Failed');
  expect(a.status.conditions).not.toBe(b.status.conditions);
  expect(a.spec.containers[0].env).toHaveLength(2);
  expect(b.spec.containers[0].env).toHaveLength(1);
  // What still matches is still shared.
  expect(a.spec.tolerations).toBe(b.spec.tolerations);
});

test('the owners kept for sharing are bounded', () => {
  const many = Array.from({ length: SIBLINGS_LIMIT }, (_, i) => replica(`p${i}`, `rs${i}`, 'v1'));
  // One more owner empties the map: the next pod of the first owner finds no sibling, and
  // shares with the last one taken instead.
  const { byName } = listed([
    { type: 'SYNC', items: many },
    { type: 'ADDED', object: replica('q', 'rs-new', 'v1') },
    { type: 'ADDED', object: replica('r', 'rs0', 'v2') },
  ]);
  expect(byName('r').metadata.ownerReferences).not.toBe(byName('p0').metadata.ownerReferences);
  expect(byName('r').spec.tolerations).toBe(byName('q').spec.tolerations);
  // Below the bound, a sibling is found however many owners came between.
  const { byName: at } = listed([{ type: 'SYNC', items: many }, { type: 'ADDED', object: replica('r', 'rs0', 'v2') }]);
  expect(at('r').metadata.ownerReferences).toBe(at('p0').metadata.ownerReferences);
});

test.each([
  [0, FLUSH_MS],
  [3_000, FLUSH_MS],
  [10_000, 100],
  [30_000, MAX_FLUSH_MS],
  [100_000, MAX_FLUSH_MS],
])('a list of %i rows shows its changes %i ms after the first', (rows, ms) => {
  expect(flushDelay(rows)).toBe(ms);
  const { cache, calls } = fake();
  let seen = 0;
  cache.subscribe(key, 'c1', gvr, 'ns', () => seen++);
  // A large list's listeners hear a frame after the showing.
  const apart = rows >= NOTIFY_APART_ROWS ? NOTIFY_APART_MS : 0;
  calls[0].handler({ type: 'SYNC', items: Array.from({ length: rows }, (_, i) => pod(`p${i}`)) });
  vi.advanceTimersByTime(FLUSH_MS + apart);
  expect(seen).toBe(1);
  calls[0].handler({ type: 'ADDED', object: pod('new') });
  calls[0].handler({ type: 'MODIFIED', object: pod('new', 'new', { v: 2 }) });
  vi.advanceTimersByTime(ms - 1);
  expect(seen).toBe(1);
  vi.advanceTimersByTime(1 + apart);
  expect(seen).toBe(2);
  expect(cache.snapshot(key).items).toHaveLength(rows + 1);
});

test('rows patched batch by batch read as the map of every change would, in its order', () => {
  // A small seeded generator: the same runs every time. Its high bits: the low ones of this
  // generator repeat every few calls (every second call would then pick the same event type).
  let seed = 7;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) >>> 16) % n;
  const { cache, calls } = fake();
  cache.subscribe(key, 'c1', gvr, 'ns', () => {});
  const model = new Map<string, { metadata: { name: string }; v?: number }>();
  const listed = Array.from({ length: 40 }, (_, i) => pod(`p${i}`));
  for (const o of listed) model.set(o.metadata.uid, o);
  calls[0].handler({ type: 'SYNC', items: listed });
  vi.advanceTimersByTime(MAX_FLUSH_MS);
  // The sorted rows follow the changes the cache hands them, by a column the changes move rows in.
  const columns = [nameColumn, col('v', 'V', (o) => o.v ?? 0)];
  const sort = { column: 'v', desc: false };
  const sorter = new RowSorter();
  sorter.update(cache.snapshot(key).items, columns, sort);
  let version = 0;
  for (let round = 0; round < 60; round++) {
    const before = cache.snapshot(key).items;
    const frozen = before.slice();
    // Many changes in a batch, a lone one, or a batch of deletes and re-adds of the same names.
    const count = round % 3 === 0 ? 1 : 1 + rnd(25);
    for (let k = 0; k < count; k++) {
      const name = `p${rnd(60)}`;
      const what = rnd(4);
      if (what === 0) {
        calls[0].handler({ type: 'DELETED', object: pod(name) });
        model.delete(name);
      } else {
        const o = pod(name, name, { v: ++version });
        calls[0].handler({ type: what === 1 ? 'ADDED' : 'MODIFIED', object: o });
        model.set(name, o);
      }
    }
    vi.advanceTimersByTime(MAX_FLUSH_MS);
    const after = cache.snapshot(key).items;
    expect(after.map((o) => [o.metadata.name, o.v])).toEqual([...model.values()].map((o) => [o.metadata.name, o.v]));
    // The snapshot before is left as it was.
    expect(before).toEqual(frozen);
    // The changes are handed over once: in turns, to the sorted rows, and to a look at them,
    // which are exactly the objects gone and the objects new.
    if (round % 2) {
      const ch = snapshotChanges(before, after)!;
      expect(new Set(ch.removed)).toEqual(new Set(before.filter((o) => !after.includes(o))));
      expect(new Set(ch.added)).toEqual(new Set(after.filter((o) => !before.includes(o))));
    }
    expect(sorter.update(after, columns, sort)).toEqual(sortRows(after, columns, sort));
  }
  // A later listing replaces the rows; changes after it patch the new ones.
  const relisted = [pod('q1'), pod('q0')];
  calls[0].handler({ type: 'SYNC', items: relisted });
  calls[0].handler({ type: 'MODIFIED', object: pod('q1', 'q1', { v: 1 }) });
  vi.advanceTimersByTime(MAX_FLUSH_MS);
  calls[0].handler({ type: 'DELETED', object: pod('q1') });
  calls[0].handler({ type: 'ADDED', object: pod('q2') });
  vi.advanceTimersByTime(MAX_FLUSH_MS);
  expect(cache.snapshot(key).items.map((o) => o.metadata.name)).toEqual(['q0', 'q2']);
});
