// @vitest-environment node
import { discover, resolveKind, setResourceFetcher } from './resolver';

const resources = [
  { group: 'apps.example', version: 'v1', resource: 'deployments', kind: 'Deployment', namespaced: true },
  { group: 'x.io', version: 'v1beta1', resource: 'gadgets', kind: 'Gadget', namespaced: true },
];

test.each([
  ['Deployment', 'apps/v1', 'deployments'],
  ['Deployment', undefined, 'deployments'],
  ['Pod', 'v1', 'pods'],
  ['Deployment', 'apps.example/v1', 'gen:apps.example/deployments'],
  ['Gadget', undefined, 'gen:x.io/gadgets'],
  ['Gadget', 'y.io/v1', null],
  ['Nothing', undefined, null],
])('%s %s resolves to %s', async (kind, apiVersion, want) => {
  setResourceFetcher(async () => resources);
  const d = await resolveKind('c1', kind, apiVersion);
  expect(d === null ? null : d.key.startsWith('gen:') ? d.key : d.key).toBe(want);
});

test('a failed discovery is forgotten and retried; a good one is kept', async () => {
  let calls = 0;
  setResourceFetcher(async () => {
    calls++;
    if (calls === 1) throw new Error('down');
    return resources;
  });
  expect(await resolveKind('c2', 'Gadget')).toBeNull();
  expect((await resolveKind('c2', 'Gadget'))?.key).toBe('gen:x.io/gadgets');
  await discover('c2');
  expect(calls).toBe(2);
});
