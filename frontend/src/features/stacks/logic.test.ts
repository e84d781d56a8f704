import { describe, expect, it } from 'vitest';
import {
  byCategory, categories, chipText, copyId, dnsAdvice, duplicateText, endToast, fieldGroups, fieldShown, fieldTag,
  matchesFilter, offeredPages, previews, runBlocked, stepProgress,
} from './logic';
import type { Stack, StackClusterOptions, StackField, StackJob, StackPlan } from './types';

const stack = (id: string, category: string, over: Partial<Stack> = {}): Stack => ({
  id, name: id, category, namespace: id, components: [{ name: 'a', title: 'A' }], ...over,
});

const options = (over: Partial<StackClusterOptions> = {}): StackClusterOptions => ({
  ingressClasses: ['traefik'], defaultIngressClass: '', clusterIssuers: [], storageClasses: [], defaultStorageClass: '',
  ingressAddresses: [], nodeAddresses: [], ...over,
});

describe('the catalogue', () => {
  it('orders categories: the six first, then the rest alphabetically', () => {
    const list = ['Zeta', 'CI/CD', 'Database', 'Alpha', 'Logging', 'Networking', 'Messaging', 'Monitoring', 'Other'].map((c, i) => stack(`s${i}`, c));
    expect(categories(list)).toEqual(['Logging', 'Monitoring', 'Database', 'Messaging', 'Networking', 'CI/CD', 'Alpha', 'Other', 'Zeta']);
  });
  it('keeps the catalogue order inside a category', () => {
    const list = [stack('b', 'Other'), stack('x', 'Database'), stack('a', 'Other'), stack('y', 'Logging'), stack('w', 'Database')];
    expect(byCategory(list).map((s) => s.id)).toEqual(['y', 'x', 'w', 'b', 'a']);
  });
  it.each([
    ['postgres', true],
    ['POSTGRES', true],
    ['sql', true],
    ['backups', true],
    ['cloudnative', true],
    ['database', true],
    ['redis', false],
  ])('filters on name, description, category, tags and component titles: %s', (q, want) => {
    const s = stack('pg', 'Database', { name: 'PostgreSQL', description: 'A Postgres cluster', tags: ['sql'], components: [{ name: 'op', title: 'CloudNativePG operator' }, { name: 'b', title: 'Backups' }] });
    expect(matchesFilter(s, q)).toBe(want);
  });
  it.each([
    ['Loki (logs)', 'Loki'],
    ['Grafana', 'Grafana'],
    ['Operator (v1) (crds)', 'Operator (v1)'],
  ])('drops a trailing parenthesis from a chip: %s', (t, want) => expect(chipText(t)).toBe(want));
});

describe('duplicating', () => {
  it('takes "-copy", then "-copy-2", "-copy-3"', () => {
    expect(copyId('pg', new Set(['pg']))).toBe('pg-copy');
    expect(copyId('pg', new Set(['pg', 'pg-copy']))).toBe('pg-copy-2');
    expect(copyId('pg', new Set(['pg', 'pg-copy', 'pg-copy-2']))).toBe('pg-copy-3');
  });
  it('changes only the first top-level id and name lines', () => {
    const text = '# id: not this\nid: pg\nname:  Postgres  \nfields:\n  - key: id\n    name: x\nname: second\n';
    expect(duplicateText(text, 'pg', new Set(['pg', 'pg-copy']))).toBe('# id: not this\nid: pg-copy-2\nname: Postgres (copy)\nfields:\n  - key: id\n    name: x\nname: second\n');
  });
  it('keeps a quoted name quoted', () => {
    expect(duplicateText('id: a\nname: "My: stack"\n', 'a', new Set())).toBe('id: a-copy\nname: "My: stack (copy)"\n');
  });
});

describe('fields', () => {
  const f = (key: string, over: Partial<StackField> = {}): StackField => ({ key, label: key, ...over });
  const fields = [f('tls', { type: 'bool' }), f('issuer', { showIf: 'tls' }), f('email', { showIf: 'issuer' }), f('a', { showIf: 'b' }), f('b', { showIf: 'a' })];
  it.each([
    [{ tls: 'true', issuer: 'le', a: 'x', b: 'y' }, ['tls', 'issuer', 'email', 'a', 'b']],
    [{ tls: 'false', issuer: 'le', a: 'x', b: 'y' }, ['tls', 'a', 'b']],
    [{ tls: 'true', issuer: '', a: '', b: 'y' }, ['tls', 'issuer']],
  ])('follows each showIf chain: %j', (values, shown) => {
    expect(fields.filter((x) => fieldShown(x, fields, values)).map((x) => x.key)).toEqual(shown);
  });
  it('groups by section in first-appearance order and marks the domain box', () => {
    const list = [
      f('size', { section: 'Storage' }), f('domain', { type: 'domain', section: 'Domain' }), f('user', { section: 'Storage' }),
      f('hidden', { section: 'Advanced', advanced: true }), f('d2', { type: 'domain', section: 'Advanced' }),
    ];
    const g = fieldGroups(list, {});
    expect(g.map((x) => [x.section, x.fields.map((y) => y.key), x.domain])).toEqual([
      ['Storage', ['size', 'user'], false],
      ['Domain', ['domain'], true],
      ['Advanced', ['hidden', 'd2'], false],
    ]);
  });
  it.each([
    [{ required: true }, ' *'],
    [{ type: 'password', generate: true }, ''],
    [{ type: 'password' }, 'optional'],
    [{}, 'optional'],
  ])('marks %j as %j', (over, tag) => expect(fieldTag(f('x', over))).toBe(tag));
});

describe('public addresses and DNS', () => {
  const access = [
    { label: 'Grafana', service: 'g', port: 80, domain: 'gd', tls: 'issuer', path: '/login' },
    { label: 'Push', service: 'p', port: 80, domain: 'pd', noOpen: true, path: '/{{ .Namespace }}' },
    { label: 'Bad', service: 'b', port: 80, domain: 'bd' },
    { label: 'Inside', service: 'i', port: 80 },
  ];
  it('previews filled-in domains without errors, lower-cased, with https when an issuer is set', () => {
    expect(previews(access, { gd: 'Logs.Example.com', issuer: 'le', pd: 'push.example.com', bd: 'bad' }, { bd: 'not a domain' })).toEqual([
      { label: 'Grafana', url: 'https://logs.example.com/login', noOpen: false },
      { label: 'Push', url: 'http://push.example.com', noOpen: true },
    ]);
  });
  it('points at the public ingress addresses with their services', () => {
    const o = options({ ingressAddresses: [
      { service: 'kube-system/traefik', address: '34.1.2.3' }, { service: 'kube-system/traefik', address: '34.1.2.3' }, { service: 'x/nginx', address: '10.0.0.1', private: true },
    ] });
    expect(dnsAdvice(o, 1)).toEqual([{ tone: 'info', text: 'Point the DNS of this domain (an A record, or a CNAME for a host name) at 34.1.2.3 (kube-system/traefik).' }]);
  });
  it('warns of private addresses and names the nodes, else the API server', () => {
    const priv = { ingressAddresses: [{ service: 'kube-system/traefik', address: '10.0.0.5', private: true }] };
    const withNodes = dnsAdvice(options({ ...priv, nodeAddresses: ['34.9.9.9', '34.9.9.9', '35.1.1.1'], apiServerHost: '34.0.0.1' }), 2);
    expect(withNodes[0]).toEqual({ tone: 'warn', text: "The ingress controller listens on 10.0.0.5: private addresses, which the internet cannot reach. k3s gives the nodes' internal addresses this way." });
    expect(withNodes[1].text).toBe("Point the DNS of these domains at the public IP of one of those nodes, or of the load balancer in front of them, and open ports 80 and 443 to it (port 80 also lets Let's Encrypt check the domain). The nodes report the public addresses 34.9.9.9, 35.1.1.1.");
    expect(dnsAdvice(options({ ...priv, apiServerHost: '34.0.0.1' }), 1)[1].text.endsWith(' Tarnwick reaches this cluster at 34.0.0.1, probably the public IP of a node: try it first.')).toBe(true);
  });
  it('without any ingress address gives the general advice', () => {
    expect(dnsAdvice(options(), 1)).toEqual([{ tone: 'info', text: "Point the DNS of this domain at the public address of the cluster's ingress controller, or of its nodes, with ports 80 and 443 open." }]);
  });
  it('offers pages that open, and noOpen pages only with a link of their label', () => {
    expect(offeredPages(access, [{ label: 'Push' }]).map((p) => [p.page.label, p.index])).toEqual([['Grafana', 0], ['Push', 1], ['Bad', 2], ['Inside', 3]]);
    expect(offeredPages(access, []).map((p) => p.index)).toEqual([0, 2, 3]);
  });
});

describe('plans and jobs', () => {
  const plan = (over: Partial<StackPlan> = {}): StackPlan => ({ values: {}, fieldErrors: {}, components: [{ name: 'a', title: 'A', kind: 'manifest', source: 'manifest', namespace: 'x', content: '' }], warnings: [], helmMissing: false, ...over });
  it.each([
    [null, 'planning'],
    [plan(), ''],
    [plan({ fieldErrors: { namespace: 'lowercase letters, digits and dashes' } }), 'settings'],
    [plan({ helmMissing: true }), 'helm'],
    [plan({ components: [{ name: 'a', title: 'A', kind: 'helm', source: '', namespace: 'x', content: '', error: 'invalid YAML: x' }] }), 'component'],
  ])('blocks Run: %#', (p, why) => expect(runBlocked(p)).toBe(why));

  const job = (over: Partial<StackJob> = {}): StackJob => ({
    id: '1', cluster: 'c', namespace: 'logs', stack: 'loki', name: 'Loki', action: 'install', state: 'running', started: '',
    steps: [{ name: 'namespace', title: 'Namespace logs', status: 'done' }, { name: 'a', title: 'A', status: 'skipped' }, { name: 'b', title: 'Loki', status: 'running' }, { name: 'c', title: 'C', status: 'waiting' }],
    ...over,
  });
  it('counts done and skipped steps and names the running one', () => {
    expect(stepProgress(job())).toEqual({ done: 2, count: 4, text: 'Step 3 of 4: Loki' });
    const all = job({ steps: job().steps.map((s) => ({ ...s, status: 'done' })) });
    expect(stepProgress(all).text).toBe('Step 4 of 4');
  });
  it.each([
    [{ state: 'done' }, { ok: true, title: 'Loki installed in logs' }],
    [{ state: 'done', action: 'uninstall' }, { ok: true, title: 'Loki removed from logs' }],
    [{ state: 'failed', error: 'boom' }, { ok: false, title: 'Loki failed in logs', detail: 'boom' }],
    [{ state: 'cancelled', error: 'Cancelled' }, null],
  ])('tells the end of a job: %j', (over, want) => expect(endToast(job(over))).toEqual(want));
});
