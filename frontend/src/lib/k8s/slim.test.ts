// @vitest-environment node
import { POOL_LIMIT, TextPool } from './slim';

// Parsed anew every time, as objects arrive from the bridge.
const podText = (name: string, uid: string) =>
  JSON.stringify({
    metadata: {
      name, namespace: 'shop', uid, resourceVersion: '41',
      labels: { app: 'web', tier: 'frontend' },
      managedFields: [{ manager: 'kubelet', fieldsV1: { 'f:status': { 'f:phase': {} } } }],
    },
    spec: { nodeName: 'node-7', containers: [{ name: 'web', image: 'registry.example.com/shop/web:1.27.3' }] },
    status: { phase: 'Running', containerStatuses: [{ containerID: 'containerd://' + uid, ready: true, restartCount: 2 }] },
  });

test('a slimmed object reads the same, without its managed fields', () => {
  const pool = new TextPool();
  const o = JSON.parse(podText('web-1', 'u1'));
  const want = JSON.parse(podText('web-1', 'u1'));
  delete want.metadata.managedFields;
  expect(pool.slim(o)).toBe(o);
  expect(o).toEqual(want);
  expect(o.metadata.managedFields).toBeUndefined();
  // The shape stays: the key is kept with no value.
  expect(Object.keys(o.metadata)).toContain('managedFields');
});

test('texts repeated across objects are one shared copy; unique values take no pool entry', () => {
  const pool = new TextPool();
  const a = pool.slim(JSON.parse(podText('web-1', 'u1')));
  const b = pool.slim(JSON.parse(podText('web-2', 'u2')));
  expect(b.spec.containers[0].image).toBe(a.spec.containers[0].image);
  expect(b.metadata.labels).toEqual(a.metadata.labels);
  expect(b.metadata.name).toBe('web-2');
  expect(b.metadata.uid).toBe('u2');
  expect(b.status.containerStatuses[0]).toEqual({ containerID: 'containerd://u2', ready: true, restartCount: 2 });
  // Pooled: shop, web (the label and the container), frontend, node-7, the image, Running and
  // the two object names. Not the uids, versions or container ids.
  expect(pool.size).toBe(8);
});

test('the pool empties when full and keeps working', () => {
  const pool = new TextPool();
  for (let i = 0; i < POOL_LIMIT; i++) pool.share('t' + i);
  expect(pool.size).toBe(POOL_LIMIT);
  expect(pool.share('new')).toBe('new');
  expect(pool.size).toBe(1);
  expect(pool.share('t1')).toBe('t1');
});

test('odd values pass through untouched', () => {
  const pool = new TextPool();
  const cases: unknown[] = [null, 3, 'text', { metadata: null }, { metadata: 'x', items: [null, [1, 'a']] }, []];
  for (const c of cases) {
    const copy = structuredClone(c);
    expect(pool.slim(c as never)).toEqual(copy);
  }
});

test.each([
  ['a sibling', (o: any) => ({ ...o, metadata: { ...o.metadata, name: 'web-2', uid: 'u2' } })],
  ['a new version', (o: any) => ({ ...o, status: { ...o.status, phase: 'Succeeded' } })],
  ['a version with a part more and one less', (o: any) => ({ ...o, spec: { ...o.spec, nodeName: undefined, hostname: 'h' }, extra: [{ a: 'b' }] })],
  ['a version with a longer list', (o: any) => ({ ...o, spec: { ...o.spec, containers: [...o.spec.containers, { name: 'side', image: 'side:1' }] } })],
  ['a version whose part changed type', (o: any) => ({ ...o, spec: [o.spec], status: 'x' })],
])('slimmed against %s, an object reads as it came and takes its equal parts from it', (_, change) => {
  const pool = new TextPool();
  const ref = pool.slim(JSON.parse(podText('web-1', 'u1')));
  const frozenRef = structuredClone(ref);
  const text = JSON.stringify(change(JSON.parse(podText('web-1', 'u1'))));
  const o = JSON.parse(text);
  const want = JSON.parse(text);
  if (want.metadata?.managedFields) delete want.metadata.managedFields;
  expect(pool.slim(o, ref)).toBe(o);
  expect(JSON.parse(JSON.stringify(o))).toEqual(JSON.parse(JSON.stringify(want)));
  expect(ref).toEqual(frozenRef);
  for (const k of ['spec', 'status'] as const) if (JSON.stringify(o[k]) === JSON.stringify(ref[k])) expect(o[k]).toBe(ref[k]);
});
