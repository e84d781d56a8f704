// @vitest-environment node
import { clusterColor, clusterColors, dropOrder, idHash, initials, looksProduction, modLabel, shortName, sourceLabel } from './clusters';
import type { Cluster } from './records';

test.each([
  ['prod-eu', '', true], ['prod2', '', true], ['x', 'eu-live', true], ['PRD', '', true], ['my production', '', true],
  ['products', '', false], ['liveness', '', false], ['staging', 'dev', false], ['reprod', '', false], ['prodx', '', false],
])('production name %s / %s → %s', (name, ctx, want) => {
  expect(looksProduction(name, ctx)).toBe(want);
});

test('colour hash: 31-based, signed 32-bit, absolute, modulo 10', () => {
  let h = 0;
  for (const ch of 'abcd') h = h * 31 + ch.charCodeAt(0);
  expect(idHash('abcd')).toBe(h);
  // Overflows wrap like a signed 32-bit integer.
  const id = '0123456789abcdef';
  let w = 0;
  for (const ch of id) w = (w * 31 + ch.charCodeAt(0)) | 0;
  expect(idHash(id)).toBe(Math.abs(w));
  expect(clusterColor({ id, color: undefined })).toBe(clusterColors[Math.abs(w) % 10]);
  expect(clusterColor({ id, color: '#123456' })).toBe('#123456');
  expect(idHash('')).toBe(0);
});

test.each([
  ['arn:aws:eks:eu-west-1:123456789012:cluster/shop-prod', 'shop-prod', 'SP'],
  ['gke_my-proj_europe-west1-b_analytics', 'analytics', 'AN'],
  ['kind-dev', 'kind-dev', 'KD'],
  ['minikube', 'minikube', 'MI'],
  ['a', 'a', 'A'],
  ['--', '--', '--'],
  ['docker_desktop.local', 'docker_desktop.local', 'DD'],
])('short name and initials of %s', (name, short, init) => {
  expect(shortName(name)).toBe(short);
  expect(initials(shortName(name))).toBe(init);
});

test.each([
  [{ sourceKind: 'default', source: '/h/.kube/config' }, 'kubeconfig'],
  [{ sourceKind: 'file', source: '/tmp/x/dev.yaml' }, 'dev.yaml'],
  [{ sourceKind: 'file', source: 'C:\\k\\win.yaml' }, 'win.yaml'],
  [{ sourceKind: 'stored', source: '/d/kubeconfigs/x.yaml' }, 'added in app'],
  [{ sourceKind: 'snapshot', source: '/d/snapshots/s' }, 'snapshot'],
])('source label %#', (c, want) => {
  expect(sourceLabel(c)).toBe(want);
});

test('modifier label', () => {
  expect(modLabel('MacIntel')).toBe('⌘');
  expect(modLabel('Linux x86_64')).toBe('Ctrl');
});

const cl = (id: string, hidden = false) => ({ id, hidden }) as Cluster;
test.each([
  ['a onto c', [cl('a'), cl('b'), cl('c')], 'a', 'c', ['b', 'c', 'a']],
  ['c onto a', [cl('a'), cl('b'), cl('c')], 'c', 'a', ['c', 'a', 'b']],
  ['hidden go last in their order', [cl('h1', true), cl('a'), cl('h2', true), cl('b'), cl('c')], 'c', 'a', ['c', 'a', 'b', 'h1', 'h2']],
  ['onto itself', [cl('a'), cl('b')], 'a', 'a', null],
  ['onto a hidden one', [cl('a'), cl('h', true)], 'a', 'h', null],
])('drop %s', (_n, list, from, to, want) => {
  expect(dropOrder(list, from, to)).toEqual(want);
});
