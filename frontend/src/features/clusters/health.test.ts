// @vitest-environment node
import { scriptedRuntime } from '../../lib/testing';
import { useApp } from '../../lib/store';
import { useToastStore } from '../../lib/toast';
import type { Cluster } from '../../lib/records';
import { expiringCount, healthRows, loadHealth, reachIssue, useHealth, type ClusterHealth } from './health';

const cluster = (id: string, extra: Partial<Cluster> = {}): Cluster => ({
  id, name: id, context: id, server: `https://${id}`, namespace: '', source: '~', sourceKind: 'default',
  hidden: false, production: false, readOnly: false, agent: '', current: false, ...extra,
});

const initialApp = useApp.getState();
beforeEach(() => {
  useApp.setState(initialApp, true);
  useHealth.setState({ list: null, warned: false });
  useToastStore.setState({ toasts: [] });
});

const now = Date.parse('2026-03-05T12:00:00Z');
const refused = { ok: false, error: 'connection refused', checking: false };

test.each([
  ['no status', undefined, undefined, null],
  ['ok', { ok: true, version: 'v1' }, undefined, null],
  ['a test running', { ...refused, checking: true }, undefined, null],
  ['failed without an error text', { ok: false }, undefined, null],
  ['never reached', refused, undefined, 'Not reachable, and never reached from Tarnwick'],
  ['reached before', refused, '2026-03-05T09:00:00Z', 'Not reachable now; last reached 3h ago'],
])('reachIssue: %s', (_n, status, lastSeen, text) => {
  const got = reachIssue(status, lastSeen, now);
  expect(got).toEqual(text === null ? null : { level: 'bad', text, fix: 'connection refused' });
});

test('rows: visible clusters with issues, worst level first, store order among equals', () => {
  const clusters = ['i', 'w1', 'ok', 'b', 'hid', 'w2', 'down'].map((id) => cluster(id, { hidden: id === 'hid' }));
  const list: ClusterHealth[] = [
    { id: 'i', issues: [{ level: 'info', text: 'The same cluster and user as x' }] },
    { id: 'w1', issues: [{ level: 'warn', text: 'w1' }] },
    { id: 'ok', issues: [] },
    { id: 'b', issues: [{ level: 'bad', text: 'b' }, { level: 'info', text: 'b2' }] },
    { id: 'hid', issues: [{ level: 'bad', text: 'hidden' }] },
    { id: 'w2', issues: [{ level: 'warn', text: 'w2' }] },
    { id: 'down', issues: [{ level: 'info', text: 'dup' }], lastSeen: '2026-03-04T12:00:00Z' },
  ];
  const rows = healthRows(clusters, list, { down: refused, ok: { ok: true } }, now);
  expect(rows.map((r) => r.cluster.id)).toEqual(['b', 'down', 'w1', 'w2', 'i']);
  expect(rows[1].issues.map((i) => i.text)).toEqual(['Not reachable now; last reached 24h ago', 'dup']);
  expect(healthRows(clusters, [], {}, now)).toEqual([]);
});

test('expiringCount: visible clusters with an issue above info that says "expire"', () => {
  const clusters = [cluster('a'), cluster('b'), cluster('c', { hidden: true }), cluster('d')];
  const list: ClusterHealth[] = [
    { id: 'a', issues: [{ level: 'warn', text: "The cluster's CA certificate expires in 3 days (Mar 8)" }] },
    { id: 'b', issues: [{ level: 'info', text: 'expire info only' }] },
    { id: 'c', issues: [{ level: 'bad', text: 'The token expired Mar 1, 2026 09:30' }] },
    { id: 'd', issues: [{ level: 'bad', text: 'The token expired Mar 1, 2026 09:30' }] },
  ];
  expect(expiringCount(clusters, list)).toBe(2);
});

test('load: stores the list, shows the toast once, and ignores a failure', async () => {
  useApp.setState({ clusters: [cluster('a'), cluster('b')] });
  const expiring = [
    { id: 'a', issues: [{ level: 'bad', text: 'Your client certificate expired Mar 1, 2026' }] },
    { id: 'b', issues: [{ level: 'warn', text: 'The token expires tomorrow (Mar 6)' }] },
  ];
  let answer: unknown = expiring;
  scriptedRuntime({ 'Clusters.Health': () => { if (answer instanceof Error) throw answer; return answer; } });
  await loadHealth();
  expect(useHealth.getState()).toEqual({ list: expiring, warned: true });
  expect(useToastStore.getState().toasts.map((t) => [t.tone, t.title, t.detail])).toEqual([
    ['info', 'Credentials of 2 clusters expire soon or did', 'Open Kubeconfig health, in Ctrl K, to see which.'],
  ]);
  await loadHealth();
  expect(useToastStore.getState().toasts).toHaveLength(1);
  answer = new Error('boom');
  await loadHealth();
  expect(useHealth.getState().list).toEqual(expiring);
});

test('load: one cluster says "cluster"; none expiring shows nothing but still counts as warned', async () => {
  useApp.setState({ clusters: [cluster('a')] });
  scriptedRuntime({ 'Clusters.Health': [{ id: 'a', issues: [{ level: 'bad', text: 'The token expired Mar 1, 2026 09:30' }] }] });
  await loadHealth();
  expect(useToastStore.getState().toasts.map((t) => t.title)).toEqual(['Credentials of 1 cluster expire soon or did']);

  useHealth.setState({ list: null, warned: false });
  useToastStore.setState({ toasts: [] });
  scriptedRuntime({ 'Clusters.Health': [{ id: 'a', issues: [{ level: 'bad', text: 'The credential plugin kubelogin is not installed' }] }] });
  await loadHealth();
  expect(useHealth.getState().warned).toBe(true);
  expect(useToastStore.getState().toasts).toEqual([]);
});

test('load: an answer that arrives after a newer one is dropped', async () => {
  const waiting: ((v: unknown) => void)[] = [];
  scriptedRuntime({ 'Clusters.Health': () => new Promise((r) => waiting.push(r)) });
  const first = loadHealth();
  const second = loadHealth();
  await new Promise((r) => setTimeout(r, 0));
  waiting[1]([{ id: 'new', issues: [] }]);
  await second;
  waiting[0]([{ id: 'old', issues: [] }]);
  await first;
  expect(useHealth.getState().list).toEqual([{ id: 'new', issues: [] }]);
});
