// A registry of clusters and a few objects for the scripted bridge.
export const clusters = [
  { id: 'a1b2c3d4e5f60718', name: 'kind-dev', context: 'kind-dev', server: 'https://127.0.0.1:6443', namespace: 'team-a', source: '/home/u/.kube/config', sourceKind: 'default', hidden: false, production: false, readOnly: false, agent: '', current: true },
  { id: 'b2c3d4e5f6071829', name: 'eu-live', context: 'eu-live', server: 'https://10.20.0.1', namespace: '', source: '/home/u/clusters/eu.yaml', sourceKind: 'file', hidden: false, production: false, readOnly: true, agent: '', current: false },
  { id: 'c3d4e5f607182930', name: 'staging', context: 'gke_shop_europe-west1_staging', server: 'https://127.0.0.1:1', namespace: '', source: '/data/kubeconfigs/x.yaml', sourceKind: 'stored', hidden: false, production: true, readOnly: false, agent: 'read', current: false },
  { id: 'd4e5f60718293041', name: 'old-lab', context: 'old-lab', server: 'https://192.0.2.9', namespace: '', source: '/home/u/.kube/config', sourceKind: 'default', hidden: true, production: false, readOnly: false, agent: '', current: false },
];

const now = '2026-01-10T11:00:00Z';
const meta = (name, namespace, uid) => ({ name, namespace, uid, creationTimestamp: now });

export const namespaces = ['default', 'team-a', 'team-b', 'kube-system'].map((n, i) => ({ metadata: meta(n, undefined, `ns-${i}`), status: { phase: 'Active' } }));

export const podItems = [
  { metadata: meta('web-7f9c-abcde', 'team-a', 'p1'), spec: { containers: [{ name: 'web' }], nodeName: 'node-1' }, status: { phase: 'Running', podIP: '10.1.0.4', containerStatuses: [{ name: 'web', ready: true, restartCount: 0, state: { running: {} } }] } },
  { metadata: meta('worker-5d8-xyz', 'team-b', 'p2'), spec: { containers: [{ name: 'w' }] }, status: { phase: 'Pending', containerStatuses: [{ name: 'w', ready: false, restartCount: 3, state: { waiting: { reason: 'CrashLoopBackOff' } } }] } },
];

export const deploymentItems = [
  { metadata: meta('web', 'team-a', 'd1'), spec: { replicas: 2, template: { spec: { containers: [{ image: 'nginx:1.27' }] } } }, status: { readyReplicas: 2, availableReplicas: 2, updatedReplicas: 2 } },
  { metadata: meta('api', 'team-a', 'd2'), spec: { replicas: 3, template: { spec: { containers: [{ image: 'ghcr.io/shop/api:4.1' }] } } }, status: { readyReplicas: 1, availableReplicas: 1, updatedReplicas: 3 } },
];

/**
 * Installs answers for the registry (in the page, before the app loads). The settings the page
 * changes are kept in sessionStorage, so they survive a reload as the settings file would.
 */
export function registryAnswers({ clusters, namespaces, pods, deployments }) {
  const inNs = (list, ns) => (ns ? list.map((o) => ({ ...o, metadata: { ...o.metadata, namespace: ns } })) : list);
  const a = window.__answers;
  const saved = () => JSON.parse(sessionStorage.getItem('settings') ?? '{"active":"","namespaces":{},"theme":"system","order":null,"hidden":{}}');
  const save = (s) => sessionStorage.setItem('settings', JSON.stringify(s));
  const listed = () => {
    const s = saved();
    let list = clusters.map((c) => ({ ...c, hidden: s.hidden[c.id] ?? c.hidden }));
    if (s.order) list = [...s.order.map((id) => list.find((c) => c.id === id)).filter(Boolean), ...list.filter((c) => !s.order.includes(c.id))];
    return list;
  };
  a['Clusters.List'] = () => ({ clusters: listed(), errors: [{ source: '/home/u/broken.yaml', error: 'yaml: line 3: did not find expected key' }] });
  a['Clusters.State'] = () => { const s = saved(); return { active: s.active, namespaces: s.namespaces, theme: s.theme }; };
  a['Clusters.SetActive'] = ([id]) => { const s = saved(); s.active = id; save(s); return null; };
  a['Clusters.SetNamespace'] = ([id, ns]) => { const s = saved(); s.namespaces[id] = ns; save(s); return null; };
  a['Clusters.SetTheme'] = ([t]) => { const s = saved(); s.theme = t; save(s); return null; };
  a['Clusters.Reorder'] = ([ids]) => { const s = saved(); s.order = ids; save(s); return null; };
  a['Clusters.SetHidden'] = ([id, h]) => { const s = saved(); s.hidden[id] = h; save(s); return null; };
  a['Clusters.Test'] = ([id]) => (id === clusters[2].id
    ? { ok: false, error: 'Get "https://127.0.0.1:1/version": dial tcp 127.0.0.1:1: connect: connection refused — the API server cannot be reached' }
    : { ok: true, version: 'v1.31.2' });
  a['Clusters.Health'] = () => [{ id: clusters[1].id, issues: [{ level: 'warn', text: 'The client certificate expires in 5 days' }] }];
  a['Clusters.Reconnect'] = () => null;
  a['AppInfo.About'] = () => ({ version: '0.1.0', canUpdate: false });
  a['Alerts.State'] = () => ({ targets: [] });
  a['Alerts.TakePendingOpen'] = () => null;
  a['Agents.Pending'] = () => [];
  a['Stacks.Jobs'] = () => [];
  a['Stacks.Catalog'] = () => [{ id: 'loki', name: 'Loki logging', category: 'Logging', tags: ['logs'] }];
  a['Plugins.TakePendingOpen'] = () => null;
  a['Plugins.List'] = () => [];
  window.__watches = [];
  a['Kube.Watch'] = (args) => {
    const [cluster, gvr, ns, stream] = args;
    window.__watches.push({ cluster, resource: gvr.resource, ns, ch: stream.$channel });
    const crd = { metadata: { name: 'widgets.example.com', uid: 'crd1' }, spec: { group: 'example.com', scope: 'Namespaced', names: { kind: 'Widget', plural: 'widgets' }, versions: [{ name: 'v1', served: true, storage: true }] } };
    const items = gvr.resource === 'namespaces' ? namespaces
      : gvr.resource === 'customresourcedefinitions' ? [crd]
      : gvr.resource === 'pods' ? inNs(pods, ns) : gvr.resource === 'deployments' ? inNs(deployments, ns) : [];
    setTimeout(() => window.__fake.chan(stream.$channel, { type: 'SYNC', items }), 5);
    return window.__fake.PENDING;
  };
}

export async function openApp(page, url, extra) {
  const { fakeBridge } = await import('./harness.mjs');
  const f = await import('./fixtures.mjs');
  await page.addInitScript(fakeBridge);
  await page.addInitScript(registryAnswers, {
    clusters: f.clusters, namespaces: f.namespaces,
    pods: f.podItems, deployments: f.deploymentItems,
  });
  if (extra) await page.addInitScript(extra);
  await page.goto(url);
}
