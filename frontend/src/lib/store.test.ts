// @vitest-environment node
import { scriptedRuntime } from './testing';
import { selectCluster, selectView, useApp } from './store';
import { useToastStore } from './toast';
import type { Cluster } from './records';

const cluster = (id: string, extra: Partial<Cluster> = {}): Cluster => ({
  id, name: id, context: id, server: `https://${id}`, namespace: '', source: '~', sourceKind: 'default',
  hidden: false, production: false, readOnly: false, agent: '', current: false, ...extra,
});

const initial = useApp.getState();
beforeEach(() => useApp.setState(initial, true));
const settle = () => new Promise((r) => setTimeout(r, 0));

test.each([
  ['saved namespace wins, also when empty', { a: '' }, 'team', ''],
  ['saved namespace', { a: 'x' }, 'team', 'x'],
  ['else the context namespace', {}, 'team', 'team'],
  ['else all namespaces', {}, '', ''],
])('load and activate: %s', async (_n, saved, ctxNs, want) => {
  const rt = scriptedRuntime({
    'Clusters.List': { clusters: [cluster('a', { namespace: ctxNs }), cluster('h', { hidden: true })], errors: [{ source: 's', error: 'bad' }] },
    'Clusters.State': { active: 'a', namespaces: saved, theme: 'dark' },
    'Clusters.Test': (id: unknown) => ({ ok: true, version: `v-${id}` }),
    'Clusters.SetActive': null,
  });
  await useApp.getState().load();
  await settle();
  const s = useApp.getState();
  expect([s.loaded, s.theme, s.active, s.sourceErrors.length]).toEqual([true, 'dark', 'a', 1]);
  expect(selectView(s)?.namespace).toBe(want);
  expect(selectCluster(s)?.id).toBe('a');
  // Only visible clusters are tested (activating one tests it too).
  expect(rt.named('Clusters.Test').every(([id]) => id === 'a')).toBe(true);
  expect(s.status.a).toEqual({ ok: true, version: 'v-a', checking: false });
});

test('a stored active cluster that is hidden starts on the home page', async () => {
  scriptedRuntime({
    'Clusters.List': { clusters: [cluster('h', { hidden: true })], errors: [] },
    'Clusters.State': { active: 'h', namespaces: {}, theme: 'system' },
  });
  await useApp.getState().load();
  expect(useApp.getState().active).toBeNull();
});

test('activate tests only clusters that are not known ok', async () => {
  const rt = scriptedRuntime({
    'Clusters.SetActive': () => { throw new Error('ignored'); },
    'Clusters.Test': (id: unknown) => (id === 'bad' ? Promise.reject(new Error('refused')) : { ok: true }),
  });
  useApp.setState({ clusters: [cluster('ok'), cluster('bad')], status: { ok: { ok: true } } });
  useApp.getState().activate('ok');
  useApp.getState().activate('bad');
  await settle();
  expect(rt.named('Clusters.Test')).toEqual([['bad']]);
  expect(useApp.getState().status.bad).toEqual({ ok: false, error: 'refused', checking: false });
  useApp.getState().activate('bad');
  await settle();
  expect(rt.named('Clusters.Test')).toEqual([['bad'], ['bad']]);
  useApp.getState().activate(null);
  await settle();
  expect(rt.named('Clusters.SetActive').at(-1)).toEqual(['']);
});

test('view actions change only the active view', async () => {
  const rt = scriptedRuntime({ 'Clusters.SetActive': null, 'Clusters.Test': { ok: true }, 'Clusters.SetNamespace': () => Promise.reject(new Error('x')) });
  const st = useApp.getState;
  st().setSection('pods');
  expect(st().views).toEqual({});
  useApp.setState({ clusters: [cluster('a'), cluster('b')] });
  st().activate('a');
  st().setFilter('web');
  st().setNamespace('ns1');
  const e = { gvr: { group: '', version: 'v1', resource: 'pods' }, kind: 'Pod', namespace: 'ns1', name: 'p' };
  st().openDetail(e);
  st().openDetail({ ...e, name: 'q' });
  st().setDetailTab('yaml');
  expect(selectView(st())!.details.map((d) => `${d.name}:${d.tab ?? ''}`)).toEqual(['p:', 'q:yaml']);
  st().backDetail();
  expect(selectView(st())!.details.map((d) => d.name)).toEqual(['p']);
  st().openDetail({ ...e, name: 'r' }, true);
  expect(selectView(st())!.details.map((d) => d.name)).toEqual(['r']);
  st().setSection('pods');
  expect(selectView(st())).toMatchObject({ section: 'pods', details: [], filter: '', namespace: 'ns1' });
  st().activate('b');
  expect(selectView(st())!.section).toBe('overview');
  st().activate('a');
  expect(selectView(st())!.section).toBe('pods');
  await settle();
  expect(st().savedNamespaces).toEqual({ a: 'ns1' });
  expect(rt.named('Clusters.SetNamespace')).toEqual([['a', 'ns1']]);
});

test('a failed theme change keeps the choice and shows a toast', async () => {
  scriptedRuntime({ 'Clusters.SetTheme': () => Promise.reject(new Error('disk full')) });
  useApp.getState().setTheme('dark');
  expect(useApp.getState().theme).toBe('dark');
  await settle();
  expect(useToastStore.getState().toasts.at(-1)).toMatchObject({ tone: 'bad', title: 'Could not change the theme', detail: 'disk full' });
});

test('a failed first load rejects', async () => {
  scriptedRuntime({ 'Clusters.List': () => Promise.reject(new Error('no registry')), 'Clusters.State': {} });
  await expect(useApp.getState().load()).rejects.toThrow('no registry');
  expect(useApp.getState().loaded).toBe(false);
});
