// @vitest-environment node
import { freshView, useApp } from '../../lib/store';
import type { Cluster } from '../../lib/records';
import { buildItems } from './items';

const c = (id: string, extra: Partial<Cluster> = {}): Cluster => ({
  id, name: id, context: `${id}-ctx`, server: `https://${id}`, namespace: '', source: '~', sourceKind: 'default',
  hidden: false, production: false, readOnly: false, agent: '', current: false, ...extra,
});

const base = (over: Partial<ReturnType<typeof useApp.getState>>) => ({ ...useApp.getState(), ...over });
const labels = (items: ReturnType<typeof buildItems>) => items.map((i) => `${i.group}: ${i.label}${i.hint ? ` [${i.hint}]` : ''}`);

test('without an active cluster: clusters, app and appearance only', () => {
  const many = Array.from({ length: 10 }, (_, i) => c(`c${i}`));
  const items = buildItems({ app: base({ clusters: [...many, c('h', { hidden: true })], active: null, theme: 'dark' }), mod: 'Ctrl', namespaces: [], objects: [], stacks: [], targets: [] });
  const l = labels(items);
  expect(l.slice(0, 2)).toEqual(['Clusters: c0 [Ctrl1]', 'Clusters: c1 [Ctrl2]']);
  expect(l).toContain('Clusters: c9 [https://c9]');
  expect(l.some((x) => x.includes(': h'))).toBe(false);
  expect(l).toContain('Appearance: Dark mode [current]');
  expect(l.some((x) => x.startsWith('Go to'))).toBe(false);
  expect(items.find((i) => i.label === 'c3')!.words).toBe('c3-ctx https://c3');
});

test.each([
  ['a live cluster in a namespace', c('a'), 'team', [{ cluster: 'a', namespace: 'team' }], ['App: Stop watching team', 'App: Take a snapshot of team…', 'Stacks: Run Loki…']],
  ['a live cluster on all namespaces', c('a'), '', [], ['App: Watch this cluster for problems', 'App: Take a snapshot of a namespace…', 'Stacks: Run Loki…']],
  ['a snapshot', c('a', { sourceKind: 'snapshot' }), 'shop', [], ['App: Watch shop for problems']],
])('with %s', (_n, cluster, ns, targets, want) => {
  const app = base({ clusters: [cluster], active: 'a', views: { a: freshView(ns) } });
  const l = labels(buildItems({
    app, mod: '⌘', namespaces: ['default', 'team'], targets,
    stacks: [{ id: 'loki', name: 'Loki', category: 'Logging', tags: ['logs'] }],
    objects: [{ def: 'pods', items: [{ metadata: { name: 'web-1', namespace: 'team' } }] }],
  }));
  for (const w of want) expect(l.some((x) => x.startsWith(w))).toBe(true);
  expect(l.some((x) => x.startsWith('App: Take a snapshot'))).toBe(cluster.sourceKind !== 'snapshot');
  expect(l.some((x) => x.startsWith('Stacks:'))).toBe(cluster.sourceKind !== 'snapshot');
  expect(l).toContain('Go to: Deployments [Workloads]');
  expect(l).toContain('Namespaces: All namespaces');
  expect(l).toContain('Namespaces: team [namespace]');
  expect(l).toContain('Objects: web-1 [Pod · team]');
  expect(l.filter((x) => x.startsWith('Go to:')).length).toBe(6 + 27);
});
