// The cluster Overview and the Map in Chromium with a scripted bridge: counters and their
// tones, capacity without metrics, 13 failing pods, the namespace note, an unreachable cluster,
// cluster texts shown as text; the map's collapsed pods, missing nodes, layout, filters, zoom,
// the remembered "Config and storage" switch, and no watch of kinds the cluster does not serve.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, live, staging] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1400, height: 900 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function objects() {
  const a = window.__answers;
  const meta = (name, namespace, uid, extra = {}) => ({ name, namespace, uid, creationTimestamp: '2026-01-10T10:00:00Z', ...extra });
  const node = (i, ready) => ({ metadata: meta(`node-${i}`, undefined, `n${i}`), spec: {},
    status: { conditions: [{ type: 'Ready', status: ready }], allocatable: { cpu: '4', memory: '16Gi', pods: '110' }, capacity: { cpu: '4', memory: '16Gi' } } });
  const owner = (kind, name, uid) => [{ kind, name, uid, controller: true }];
  const pod = (name, ns, uid, { ok = true, labels = {}, own, volumes } = {}) => ({
    metadata: meta(name, ns, uid, { labels, ownerReferences: own }),
    spec: { containers: [{ name: 'c', resources: { requests: { cpu: '500m', memory: '1Gi' } } }], volumes },
    status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: ok, restartCount: ok ? 0 : 4, state: ok ? { running: {} } : { waiting: { reason: 'CrashLoopBackOff' } } }] },
  });
  const pods = [];
  for (let i = 0; i < 6; i++) pods.push(pod(`web-${i}`, 'team-a', `pw${i}`, { labels: { app: 'web' }, own: owner('ReplicaSet', 'web-rs', 'rs1'), volumes: [{ configMap: { name: 'web-config' } }, { secret: { secretName: 'gone-secret' } }] }));
  for (let i = 0; i < 13; i++) pods.push(pod(`crash-${String(i).padStart(2, '0')}`, 'team-b', `pc${i}`, { ok: false }));
  const lists = {
    nodes: [node(1, 'True'), node(2, 'True'), node(3, 'False')],
    namespaces: ['default', 'team-a', 'team-b'].map((n, i) => ({ metadata: meta(n, undefined, `ns${i}`), status: { phase: 'Active' } })),
    pods,
    deployments: [
      { metadata: meta('web', 'team-a', 'd1'), spec: { replicas: 6 }, status: { readyReplicas: 6 } },
      { metadata: meta('idle', 'team-a', 'd2'), spec: { replicas: 0 }, status: {} },
      { metadata: meta('api', 'team-b', 'd3'), spec: { replicas: 2 }, status: { readyReplicas: 1 } },
    ],
    replicasets: [{ metadata: meta('web-rs', 'team-a', 'rs1', { ownerReferences: owner('Deployment', 'web', 'd1') }), spec: { replicas: 6 }, status: { replicas: 6, readyReplicas: 6 } }],
    ingresses: [{ metadata: meta('front', 'team-a', 'i1'), spec: { rules: [{ host: 'shop.example', http: { paths: [{ backend: { service: { name: 'missing-svc' } } }] } }] } }],
    services: [{ metadata: meta('web', 'team-a', 's1'), spec: { selector: { app: 'web' } } }],
    configmaps: [],
    secrets: [],
    events: [
      { metadata: meta('ev1', 'team-a', 'e1'), type: 'Warning', reason: 'BackOff', count: 7, message: 'Back-off <b>restarting</b> <img src=x onerror="window.__pwned=1">', involvedObject: { kind: 'Pod', name: 'web-0' }, lastTimestamp: new Date(Date.now() - 5 * 60000).toISOString() },
      { metadata: meta('ev2', 'team-b', 'e2'), type: 'Warning', reason: 'Failed', message: 'pull failed', involvedObject: { kind: 'Pod', name: 'crash-00' }, lastTimestamp: new Date(Date.now() - 10 * 60000).toISOString() },
      { metadata: meta('ev3', 'team-a', 'e3'), type: 'Normal', reason: 'Pulled', message: 'ok', involvedObject: { kind: 'Pod', name: 'web-1' } },
    ],
  };
  window.__lists = lists;
  window.__watches = [];
  window.__chans = {};
  a['Kube.Watch'] = (args) => {
    const [cluster, gvr, ns, stream] = args;
    window.__watches.push({ cluster, resource: gvr.resource, ns });
    if (cluster === window.__unreachable) throw new Error('dial tcp 127.0.0.1:1: connect: connection refused');
    (window.__chans[gvr.resource] ??= []).push(stream.$channel);
    const items = (lists[gvr.resource] ?? []).filter((o) => !ns || o.metadata.namespace === ns);
    setTimeout(() => window.__fake.chan(stream.$channel, { type: 'SYNC', items }), 5);
    return window.__fake.PENDING;
  };
  a['Kube.Info'] = ([cluster]) => {
    if (cluster === window.__unreachable) throw new Error('Get "https://127.0.0.1:1/version": connection refused');
    return { version: 'v1.31.2', server: 'https://api.dev.example:6443' };
  };
  a['Kube.Resources'] = () => [{ group: 'apps', version: 'v1', resource: 'deployments', kind: 'Deployment', namespaced: true }];
  a['Kube.List'] = () => {
    throw new Error('the server could not find the requested resource');
  };
  // A cluster named in sessionStorage comes as an opened snapshot.
  const list = a['Clusters.List'];
  a['Clusters.List'] = (...x) => {
    const r = list(...x);
    const snap = sessionStorage.getItem('snapshot-cluster');
    return { ...r, clusters: r.clusters.map((c) => (c.id === snap ? { ...c, sourceKind: 'snapshot' } : c)) };
  };
}

await openApp(page, server.url, objects);
await page.waitForSelector('.home');
const counter = (s) => page.locator(`[data-counter="${s}"]`);
const counterText = async (s) => [await counter(s).locator('.ov-counter-value').innerText(), await counter(s).locator('.ov-counter-line').innerText(), await counter(s).getAttribute('class')];
const chooseNamespace = async (label) => {
  await page.getByTitle('Namespace', { exact: true }).click();
  await page.locator('.ns-item', { hasText: new RegExp(`^${label}$`) }).click();
};

await step('every cluster opens on the Overview: header and five counters with their tones', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.waitForSelector('.overview');
  await chooseNamespace('All namespaces');
  await until(page, () => document.querySelector('[data-counter="pods"] .ov-counter-value')?.textContent === '19');
  eq(await page.locator('.overview .page-title').innerText(), dev.name);
  await until(page, () => document.querySelector('.ov-sub')?.textContent.includes('v1.31.2'));
  eq(await page.locator('.ov-sub').textContent(), 'Kubernetes v1.31.2 · https://api.dev.example:6443');
  eq(await counterText('nodes'), ['2/3', 'ready', 'ov-counter tone-warn']);
  eq(await counterText('pods'), ['19', '6 running · 13 failing', 'ov-counter tone-bad']);
  eq(await counterText('deployments'), ['2/3', 'available', 'ov-counter tone-warn'], 'a Deployment scaled to 0 counts as available');
  eq(await counterText('namespaces'), ['3', 'in the cluster', 'ov-counter']);
  eq(await counterText('events'), ['2', 'recent events', 'ov-counter tone-warn']);
  await page.getByRole('button', { name: 'Snapshot' }).hover();
  eq(await page.getByRole('tooltip').innerText(), 'Save a namespace to a file others open without access to the cluster');
});

await step('capacity without metrics: three bars, the hint, and node capacities', async () => {
  const bars = await page.locator('.ov-capacity .resource-bar-head > span:first-child').allInnerTexts();
  eq(bars, ['CPU requested', 'Memory requested', 'Pods scheduled']);
  eq(await page.locator('.ov-capacity .resource-bar').first().locator('.resource-bar-head .small').innerText(), '9.5 / 12 (79%)');
  eq(await page.locator('.ov-capacity .faint.small').last().innerText(), 'Usage needs metrics-server.');
  eq(await page.locator('.ov-node-row').first().innerText().then((t) => t.split('\n')), ['node-1', 'Ready', '4 CPU', '16.0Gi']);
});

await step('13 failing pods: the card counts 13 and lists 12; a row opens the pod', async () => {
  eq(await page.locator('.ov-unhealthy .card-title').innerText(), 'Unhealthy pods (13)');
  eq(await page.locator('.ov-pod-row').count(), 12);
  eq((await page.locator('.ov-pod-row').first().innerText()).split('\n'), ['crash-00', 'team-b', 'CrashLoopBackOff', '4↻']);
  await page.locator('.ov-pod-row').first().click();
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'crash-00');
  await page.getByRole('button', { name: 'Close' }).click();
});

await step('warnings newest first; cluster texts render as text', async () => {
  eq(await page.locator('.ov-event').count(), 2);
  const head = (await page.locator('.ov-event').first().locator('.ov-event-head').innerText()).replace(/\s+/g, ' ');
  assert(/^BackOff pod\/web-0 team-a · 5m(\d+s)? ago · ×7$/.test(head), head);
  eq(await page.locator('.ov-event-msg').first().innerText(), 'Back-off <b>restarting</b> <img src=x onerror="window.__pwned=1">');
  eq(await page.locator('.ov-warnings b, .ov-warnings img').count(), 0);
  eq(await page.evaluate(() => window.__pwned), undefined);
});

await step('with a namespace: pods, deployments and warnings of it, nodes of the whole cluster', async () => {
  await chooseNamespace('team-a');
  await until(page, () => document.querySelector('[data-counter="pods"] .ov-counter-value')?.textContent === '6');
  eq(await counterText('pods'), ['6', '6 running · 0 failing', 'ov-counter tone-ok']);
  eq(await counterText('deployments'), ['2/2', 'available', 'ov-counter tone-ok']);
  eq(await counterText('nodes'), ['2/3', 'ready', 'ov-counter tone-warn']);
  eq(await counterText('events'), ['1', 'recent events', 'ov-counter tone-warn']);
  eq(await page.locator('.ov-capacity .faint.small').innerText(), 'Requests of namespace team-a against the whole cluster. Usage needs metrics-server.');
  eq(await page.locator('.ov-unhealthy').count(), 0);
  assert((await page.locator('.ov-sub').textContent()).endsWith(' · namespace team-a'), 'the namespace in the header');
});

await step('clicking a counter opens its list', async () => {
  await counter('deployments').click();
  await until(page, () => document.querySelector('.list-count')?.textContent === '2');
  await page.locator('.side-item', { hasText: /^Overview$/ }).click();
  await page.waitForSelector('.overview');
});

await step('the map of a namespace: collapsed pods, a missing Service, what the pods use', async () => {
  await page.locator('.side-item', { hasText: /^Map$/ }).click();
  // The first drawing shows the lists as they were; the next one all of them.
  await page.waitForSelector('[data-map-node="Pod/team-a/web-rs*"]');
  eq(await page.locator('.map-section .page-title').innerText(), 'Map in team-a');
  const nodes = await page.locator('[data-map-node]').evaluateAll((els) => els.map((e) => e.dataset.mapNode).sort());
  eq(nodes, ['ConfigMap/team-a/web-config', 'Deployment/team-a/idle', 'Deployment/team-a/web', 'Ingress/team-a/front', 'Pod/team-a/web-rs*',
    'ReplicaSet/team-a/web-rs', 'Service/team-a/missing-svc', 'Service/team-a/web'], 'no node for the missing Secret');
  // Both broken groups come first, the larger one before; the healthy one last.
  eq(await page.locator('.map-group-title').allInnerTexts(), ['web', 'front', 'idle']);
  const missing = page.locator('[data-map-node="Service/team-a/missing-svc"]');
  eq(await missing.getAttribute('title'), 'Service missing-svc does not exist');
  assert((await missing.getAttribute('class')).includes('missing'), 'marked missing');
  eq(await page.locator('.map-edge.broken').count(), 2, 'edges to the missing Service and ConfigMap are broken');
  eq(await page.locator('[data-map-node="Pod/team-a/web-rs*"] .map-node-name').innerText(), '6 pods');
  // Positions follow the layout: Deployment, ReplicaSet, pods in columns 274 apart.
  const x = async (id) => page.locator(`[data-map-node="${id}"]`).evaluate((e) => parseFloat(e.style.left));
  eq([await x('Deployment/team-a/web'), await x('ReplicaSet/team-a/web-rs'), await x('Pod/team-a/web-rs*')].map((v, _, all) => v - all[0]), [274, 548, 822].map((v) => v - 274));
  const watched = await page.evaluate(() => window.__watches.map((w) => w.resource));
  assert(!watched.includes('gateways') && !watched.includes('httproutes'), `no gateway watches: ${watched}`);
});

await step('the collapsed node opens a menu of its pods; a pod opens in the details', async () => {
  await page.locator('[data-map-node="Pod/team-a/web-rs*"]').click();
  eq(await page.locator('.menu .menu-item').allInnerTexts(), ['web-0', 'web-1', 'web-2', 'web-3', 'web-4', 'web-5']);
  await page.locator('.menu .menu-item', { hasText: 'web-4' }).click();
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'web-4');
  await page.getByRole('button', { name: 'Close' }).click();
  // A missing node opens nothing.
  await page.locator('[data-map-node="Service/team-a/missing-svc"]').click();
  eq(await page.locator('.details').count(), 0);
});

await step('search, problems only and their empty states; wheel and button zoom, Fit', async () => {
  await page.locator('[data-map-search]').fill('WEB-3');
  await until(page, () => document.querySelectorAll('.map-group').length === 1);
  eq(await page.locator('.map-group-title').innerText(), 'web');
  await page.locator('[data-map-search]').fill('no-such-thing');
  await page.waitForSelector('.empty-title');
  eq(await page.locator('.empty-title').innerText(), 'Nothing matches');
  await page.getByRole('button', { name: 'Clear' }).click();
  await page.getByLabel('Problems only').check();
  await until(page, () => document.querySelectorAll('.map-group').length === 2);
  eq(await page.locator('.map-group-title').allInnerTexts(), ['web', 'front']);
  await page.getByLabel('Problems only').uncheck();
  // Ctrl and the wheel zoom by 1.08 a step, and the page does not scroll.
  await page.locator('.map-scroll').hover();
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await until(page, () => document.querySelector('.map-zoom')?.textContent === '108%');
  eq(await page.locator('.map-scroll').evaluate((e) => e.scrollTop), 0);
  await page.getByRole('button', { name: 'Zoom in' }).click();
  eq(await page.locator('.map-zoom').innerText(), '130%');
  for (let i = 0; i < 10; i++) await page.getByRole('button', { name: 'Zoom out' }).click();
  eq(await page.locator('.map-zoom').innerText(), '30%');
  const want = await page.evaluate(() => {
    const sc = document.querySelector('.map-scroll');
    const c = document.querySelector('[data-map-canvas]');
    const z = Math.min((sc.clientWidth - 24) / c.offsetWidth, (sc.clientHeight - 24) / c.offsetHeight);
    return `${Math.round(Math.min(1, Math.max(0.3, z)) * 100)}%`;
  });
  await page.getByRole('button', { name: 'Fit' }).click();
  eq(await page.locator('.map-zoom').innerText(), want, 'Fit');
});

await step('"Config and storage" off drops config maps and is remembered after a reload', async () => {
  await page.getByLabel('Config and storage').uncheck();
  await until(page, () => !document.querySelector('[data-map-node^="ConfigMap/"]'));
  eq(await page.evaluate(() => localStorage.getItem('map-config')), '0');
  await page.reload();
  await page.waitForSelector('.sidebar');
  await page.locator('.side-item', { hasText: /^Map$/ }).click();
  await page.waitForSelector('[data-map-node]');
  eq(await page.getByLabel('Config and storage').isChecked(), false);
  eq(await page.locator('[data-map-node^="ConfigMap/"]').count(), 0);
  const watched = await page.evaluate(() => window.__watches.map((w) => w.resource));
  assert(!watched.includes('configmaps') && !watched.includes('secrets'), `no config watches when off: ${watched}`);
  await page.getByLabel('Config and storage').check();
});

await step('an unreachable cluster shows only "Cannot connect to …" with the error', async () => {
  await page.evaluate((id) => (window.__unreachable = id), staging.id);
  await page.keyboard.press('Control+3');
  await until(page, () => !!document.querySelector('.overview .error-box'), undefined, 10000);
  eq(await page.locator('.overview .error-title').innerText(), `Cannot connect to ${staging.name}`);
  eq(await page.locator('.overview .error-message').innerText(), 'Get "https://127.0.0.1:1/version": connection refused');
  eq(await page.locator('.ov-counter').count(), 0);
});

await step('an opened snapshot has no Snapshot button', async () => {
  await page.evaluate((id) => sessionStorage.setItem('snapshot-cluster', id), live.id);
  await page.reload();
  await page.waitForSelector('.sidebar');
  await page.keyboard.press('Control+2');
  await page.waitForSelector('.overview .ov-counter');
  eq(await page.getByRole('button', { name: 'Snapshot' }).count(), 0);
});

eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
