// @vitest-environment node
import { catalog, defByKey, defByKind, groupOrder } from './catalog';
import { cellMatches, cellText, type ListDef } from './columns';
import { crdDefinition, discoveredDefinition, jsonPathText } from './custom';

const now = Date.parse('2026-01-10T12:00:00Z');
const def = (k: string): ListDef => defByKey(k)!;
const cell = (k: string, id: string, o: object) => {
  const c = def(k).columns.find((x) => x.id === id);
  if (!c) throw new Error(`no column ${id} in ${k}`);
  return cellText(c, o, now);
};
const value = (k: string, id: string, o: object) => def(k).columns.find((x) => x.id === id)!.value(o, now);

test('27 kinds in sidebar group order, each with unique keys', () => {
  expect(catalog).toHaveLength(27);
  expect(new Set(catalog.map((d) => d.key)).size).toBe(27);
  const groups = catalog.map((d) => groupOrder.indexOf(d.group));
  expect(groups.every((g) => g >= 0)).toBe(true);
  expect([...groups].sort((a, b) => a - b)).toEqual(groups);
  expect(defByKind('Deployment')?.gvr).toEqual({ group: 'apps', version: 'v1', resource: 'deployments' });
  expect(defByKind('Pod')?.gvr).toEqual({ group: '', version: 'v1', resource: 'pods' });
});

test('columns start with name (and namespace) and end with age, except events', () => {
  for (const d of catalog) {
    const ids = d.columns.map((c) => c.id);
    if (d.key === 'events') {
      expect(ids).toEqual(['type', 'reason', 'object', 'namespace', 'message', 'count', 'lastSeen']);
      expect(d.defaultSort).toBe('lastSeen');
      continue;
    }
    expect(ids[0]).toBe('name');
    expect(ids[1] === 'namespace').toBe(d.namespaced);
    expect(ids[ids.length - 1]).toBe('age');
  }
});

test.each([
  ['deployments', 'ready', { spec: { replicas: 3 }, status: { readyReplicas: 2 } }, '2/3'],
  ['deployments', 'ready', { spec: {}, status: {} }, '0/0'],
  ['deployments', 'images', { spec: { template: { spec: { containers: [{ image: 'a:1' }, { image: 'b:2' }] } } } }, 'a:1, b:2'],
  ['jobs', 'completions', { status: { succeeded: 1 }, spec: {} }, '1/1'],
  ['jobs', 'duration', { status: { startTime: '2026-01-10T11:58:00Z', completionTime: '2026-01-10T11:59:05Z' } }, '65s'],
  ['jobs', 'duration', { status: { startTime: '2026-01-10T11:00:00Z' } }, '60m'],
  ['jobs', 'duration', { status: {} }, '—'],
  ['cronjobs', 'suspend', { spec: { suspend: true } }, 'Suspended'],
  ['cronjobs', 'suspend', { spec: {} }, 'No'],
  ['cronjobs', 'last', { status: {} }, '—'],
  ['services', 'external', { spec: { type: 'LoadBalancer' } }, '<pending>'],
  ['services', 'external', { spec: { type: 'ClusterIP' } }, '—'],
  ['services', 'external', { spec: { externalIPs: ['9.9.9.9'] }, status: { loadBalancer: { ingress: [{ ip: '1.2.3.4' }, { hostname: 'lb.example' }] } } }, '1.2.3.4, lb.example, 9.9.9.9'],
  ['services', 'ports', { spec: { ports: [{ port: 80, nodePort: 30080 }, { port: 53, protocol: 'UDP' }] } }, '80:30080/TCP, 53/UDP'],
  ['ingresses', 'hosts', { spec: { rules: [{ host: 'a.example' }, {}] } }, 'a.example, *'],
  ['endpointslices', 'endpoints', { endpoints: [{ addresses: ['10.0.0.1', '10.0.0.2'] }, { addresses: ['10.0.0.3', '10.0.0.4', '10.0.0.5'] }] }, '10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4'],
  ['networkpolicies', 'selector', { spec: { podSelector: {} } }, '<all>'],
  ['networkpolicies', 'selector', { spec: { podSelector: { matchLabels: { app: 'web', tier: 'x' } } } }, 'app=web, tier=x'],
  ['configmaps', 'data', { data: { a: '1', b: '2' }, binaryData: { c: 'AA==' } }, '3'],
  ['hpas', 'minmax', { spec: { maxReplicas: 5 } }, '1/5'],
  ['hpas', 'ref', { spec: { scaleTargetRef: { kind: 'Deployment', name: 'web' } } }, 'Deployment/web'],
  ['pdbs', 'min', { spec: {} }, '—'],
  ['pdbs', 'max', { spec: { maxUnavailable: '25%' } }, '25%'],
  ['pvcs', 'capacity', { status: {} }, '—'],
  ['pvcs', 'capacity', { status: { capacity: { storage: '10Gi' } } }, '10Gi'],
  ['pvs', 'claim', { spec: { claimRef: { namespace: 'ns', name: 'data' } } }, 'ns/data'],
  ['nodes', 'cpu', { status: { capacity: { cpu: '1500m' } } }, '1.5'],
  ['nodes', 'memory', { status: { capacity: { memory: '2Gi' } } }, '2.0Gi'],
  ['nodes', 'ip', { status: { addresses: [{ type: 'Hostname', address: 'n1' }, { type: 'InternalIP', address: '10.1.1.1' }] } }, '10.1.1.1'],
  ['namespaces', 'status', { status: {} }, 'Unknown'],
  ['events', 'object', { involvedObject: { kind: 'Pod', name: 'web-1' } }, 'pod/web-1'],
  ['events', 'count', { series: { count: 4 } }, '4'],
  ['events', 'count', {}, '1'],
  ['events', 'lastSeen', { eventTime: '2026-01-10T11:59:00Z', firstTimestamp: '2026-01-10T11:00:00Z' }, '60s'],
  ['rolebindings', 'role', { roleRef: { kind: 'ClusterRole', name: 'view' } }, 'ClusterRole/view'],
  ['clusterrolebindings', 'subjects', { subjects: [{ kind: 'User', name: 'ann' }, { kind: 'Group', name: 'ops' }] }, 'User:ann, Group:ops'],
  ['crds', 'version', { spec: { versions: [{ name: 'v1', served: true }, { name: 'v2', served: false }, { name: 'v3', served: true }] } }, 'v1, v3'],
  ['pods', 'restarts', { status: { containerStatuses: [{ restartCount: 2 }] }, spec: { containers: [{}] } }, '2'],
  ['daemonsets', 'selector', { spec: { template: { spec: { nodeSelector: { 'kubernetes.io/os': 'linux' } } } } }, 'kubernetes.io/os=linux'],
  ['replicasets', 'owner', { metadata: { ownerReferences: [{ name: 'web' }] } }, 'web'],
])('%s %s shows %j', (k, id, o, want) => {
  expect(cell(k, id, o)).toBe(want);
});

test('age sorts newest first and PVC capacity sorts by bytes', () => {
  const older = { metadata: { creationTimestamp: '2026-01-01T00:00:00Z' } };
  const newer = { metadata: { creationTimestamp: '2026-01-09T00:00:00Z' } };
  expect(value('pods', 'age', newer) < value('pods', 'age', older)).toBe(true);
  expect(value('pvcs', 'capacity', { status: { capacity: { storage: '1Gi' } } })).toBe(2 ** 30);
  expect(cell('pods', 'age', { metadata: { creationTimestamp: '2026-01-10T11:57:55Z' } })).toBe('2m5s');
});

test.each([
  ['all ready: no tone', { status: { phase: 'Running', containerStatuses: [{ ready: true, state: { running: {} } }] }, spec: { containers: [{}] } }, '1/1'],
  ['one not ready: warning', { status: { phase: 'Running', containerStatuses: [{ ready: false, state: { running: {} } }, { ready: true, state: { running: {} } }] }, spec: { containers: [{}, {}] } }, { text: '1/2', tone: 'warn' }],
  ['completed: muted', { status: { phase: 'Succeeded', containerStatuses: [{ state: { terminated: { reason: 'Completed', exitCode: 0 } } }] }, spec: { containers: [{}] } }, { text: '0/1', tone: 'muted' }],
])('pod Ready cell, %s', (_what, pod, want) => {
  const c = def('pods').columns.find((x) => x.id === 'ready')!;
  expect(c.render!(pod, now)).toEqual(want);
});

test('storage class default badge', () => {
  const c = def('storageclasses').columns[0];
  const r = c.render!({ metadata: { name: 'std', annotations: { 'storageclass.kubernetes.io/is-default-class': 'true' } } }, now);
  expect(r).toEqual({ text: 'std', extra: { text: 'default', tone: 'info' } });
});

describe('custom resources', () => {
  const crd = (cols: object[], scope = 'Namespaced', versions?: object[]) => ({
    metadata: { name: 'widgets.example.com' },
    spec: {
      group: 'example.com', scope, names: { kind: 'Widget', plural: 'widgets' },
      versions: versions ?? [{ name: 'v1alpha1', served: true }, { name: 'v1', served: true, storage: true, additionalPrinterColumns: cols }],
    },
  });
  test('takes the storage version and the first five eligible printer columns', () => {
    const cols = [
      { name: 'Age', type: 'date', jsonPath: '.metadata.creationTimestamp' },
      { name: 'A', type: 'string', jsonPath: '.spec.a' },
      { name: 'Hidden', type: 'string', jsonPath: '.spec.h', priority: 1 },
      { name: 'B', type: 'integer', jsonPath: '.spec.b' },
      { name: 'C', type: 'string', jsonPath: '.status.list' },
      { name: 'D', type: 'date', jsonPath: '.status.when' },
      { name: 'E', type: 'string', jsonPath: '.spec.map' },
      { name: 'F', type: 'string', jsonPath: '.spec.f' },
    ];
    const d = crdDefinition(crd(cols));
    expect(d.key).toBe('cr:example.com/widgets');
    expect(d.gvr).toEqual({ group: 'example.com', version: 'v1', resource: 'widgets' });
    expect(d.group).toBe('example.com');
    expect(d.columns.map((c) => c.id)).toEqual(['name', 'namespace', 'p:A', 'p:B', 'p:C', 'p:D', 'p:E', 'age']);
    const o = { spec: { a: 'x', map: { k: 1 } }, status: { list: [1, 2], when: '2026-01-10T11:59:00Z' } };
    const byId = (id: string) => d.columns.find((c) => c.id === id)!;
    expect(byId('p:B').value(o, now)).toBe(0);
    expect(cellText(byId('p:C'), o, now)).toBe('1, 2');
    expect(cellText(byId('p:D'), o, now)).toBe('60s');
    // A date keeps the path's text as its value: a filter sees what the object holds.
    expect(byId('p:D').value(o, now)).toBe('2026-01-10T11:59:00Z');
    expect(cellMatches(byId('p:D'), o, now, '2026-01-10')).toBe(true);
    expect(cellMatches(byId('p:D'), o, now, '60s')).toBe(true);
    expect(cellMatches(byId('p:D'), o, now, '2025')).toBe(false);
    expect(cellText(byId('p:E'), o, now)).toBe('{"k":1}');
  });
  test('version fallbacks and cluster scope', () => {
    expect(crdDefinition(crd([], 'Cluster', [{ name: 'v2' }, { name: 'v3', served: true }])).gvr.version).toBe('v3');
    expect(crdDefinition(crd([], 'Cluster', [{ name: 'v2' }])).gvr.version).toBe('v2');
    expect(crdDefinition(crd([], 'Cluster', [])).gvr.version).toBe('v1');
    expect(crdDefinition(crd([], 'Cluster')).columns.map((c) => c.id)).toEqual(['name', 'age']);
  });
  test('json paths', () => {
    const o = { status: { conditions: [{ type: 'Ready' }, { type: 'Other' }] } };
    expect(jsonPathText(o, '.status.conditions[1].type')).toBe('Other');
    expect(jsonPathText(o, 'status.conditions[5].type')).toBe('');
    expect(jsonPathText(o, '.missing.deeper')).toBe('');
  });
  test('discovered kinds', () => {
    const d = discoveredDefinition({ group: 'x.io', version: 'v1', resource: 'things', kind: 'Thing', namespaced: false });
    expect(d.key).toBe('gen:x.io/things');
    expect(d.columns.map((c) => c.id)).toEqual(['name', 'age']);
  });
});
