// The details panel in Chromium with a scripted bridge: width rules and the stored width, back
// navigation, Escape, tabs per kind and per access, a deletion's not-found state, the Events tab
// and each kind's overview cards.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, live] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
await b.ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function objects() {
  const a = window.__answers;
  const t = new Date(Date.now() - 3600_000).toISOString();
  const m = (name, uid, extra = {}) => ({ name, namespace: 'team-a', uid, creationTimestamp: t, ...extra });
  const running = (name, labels, extra = {}) => ({
    metadata: m(name, `u-${name}`, { labels, ownerReferences: [{ kind: 'ReplicaSet', name: 'web-5d8', uid: 'rs1', apiVersion: 'apps/v1' }] }),
    spec: { nodeName: 'node-1', containers: [{ name: 'web', image: 'nginx:1.27', ports: [{ name: 'http', containerPort: 8080 }], resources: { requests: { cpu: '250m', memory: '64Mi' } } }], ...extra },
    status: { phase: 'Running', podIP: '10.1.0.4', containerStatuses: [{ name: 'web', ready: true, restartCount: 0, state: { running: {} } }] },
  });
  window.__objs = {
    pods: [
      running('web-5d8-aaaaa', { app: 'web' }),
      running('web-5d8-bbbbb', { app: 'web' }),
      { metadata: m('crashy', 'u-crashy', { labels: { app: 'crashy' } }),
        spec: { containers: [{ name: 'main', image: 'busybox', command: ['sh', '-c'], args: ['x'.repeat(200)] }, { name: 'side', image: 'envoy:1' }] },
        status: { phase: 'Running', containerStatuses: [
          { name: 'main', ready: true, restartCount: 0, state: { running: {} } },
          { name: 'side', ready: false, restartCount: 4, state: { waiting: { reason: 'CrashLoopBackOff', message: 'back-off 40s restarting' } },
            lastState: { terminated: { reason: 'Error', exitCode: 1, finishedAt: t } } },
        ] } },
    ],
    deployments: [
      { metadata: m('web', 'd1', { annotations: { 'kubectl.kubernetes.io/last-applied-configuration': '{}' } }),
        spec: { replicas: 2, selector: { matchLabels: { app: 'web' } }, strategy: { type: 'RollingUpdate' }, template: { spec: { containers: [{ name: 'web', image: 'nginx:1.27' }] } } },
        status: { readyReplicas: 2, availableReplicas: 2, updatedReplicas: 2, conditions: [{ type: 'Available', status: 'True', reason: 'MinimumReplicasAvailable', lastTransitionTime: t }] } },
      { metadata: m('exprs', 'd2'), spec: { replicas: 1, selector: { matchExpressions: [{ key: 'app', operator: 'Exists' }] } }, status: {} },
    ],
    services: [
      { metadata: m('web', 's1'), spec: { type: 'ClusterIP', clusterIP: '10.96.0.10', selector: { app: 'web' }, ports: [
        { name: 'http', port: 80, targetPort: 'http' }, { name: 'metrics', port: 9090, targetPort: 'metrics' }, { name: 'dns', port: 53, protocol: 'UDP' },
      ] } },
    ],
    ingresses: [
      { metadata: m('shop', 'i1'), spec: { ingressClassName: 'nginx', tls: [{ hosts: ['shop.example.com'], secretName: 'shop-tls' }], rules: [
        { host: 'shop.example.com', http: { paths: [{ path: '/', backend: { service: { name: 'web', port: { number: 80 } } } }] } },
        { http: { paths: [{ path: '/x', backend: { service: { name: 'web', port: { name: 'http' } } } }] } },
        { host: '*.example.com', http: { paths: [{ backend: { service: { name: 'web', port: { number: 80 } } } }] } },
      ] } },
    ],
    configmaps: [{ metadata: m('cfg', 'c1'), data: { mode: 'blue', 'note.txt': 'héllo <b>x</b>' }, binaryData: { 'logo.png': 'iVBORw0=' } }],
    secrets: [{ metadata: m('token', 'sec1'), type: 'Opaque', data: { password: btoa('hunter2'), raw: 'not*base64' } }],
    nodes: [{ metadata: { name: 'node-1', uid: 'n1', creationTimestamp: t, labels: { 'node-role.kubernetes.io/control-plane': '' } },
      spec: { podCIDR: '10.1.0.0/24', taints: [{ key: 'dedicated', value: 'db', effect: 'NoSchedule' }] },
      status: { allocatable: { cpu: '2', memory: '4Gi', pods: '110' }, capacity: { cpu: '2', memory: '4Gi' },
        conditions: [{ type: 'Ready', status: 'True' }, { type: 'MemoryPressure', status: 'False' }],
        nodeInfo: { kubeletVersion: 'v1.31.2', osImage: 'Debian 12', operatingSystem: 'linux', architecture: 'amd64' },
        addresses: [{ type: 'InternalIP', address: '172.18.0.2' }] } }],
    statefulsets: [{ metadata: m('db', 'ss1'), spec: { replicas: 3, selector: { matchLabels: { app: 'db' } }, updateStrategy: { type: 'OnDelete' },
      template: { spec: { containers: [{ name: 'pg', image: 'postgres:16' }] } } }, status: { readyReplicas: 1, replicas: 3 } }],
    daemonsets: [{ metadata: m('agent', 'ds1'), spec: { selector: { matchLabels: { app: 'agent' } }, updateStrategy: { type: 'RollingUpdate' } },
      status: { currentNumberScheduled: 3, desiredNumberScheduled: 4, numberReady: 2, numberAvailable: 2, updatedNumberScheduled: 1 } }],
    jobs: [
      { metadata: m('nightly-1', 'j1', { ownerReferences: [{ kind: 'CronJob', name: 'nightly', uid: 'cj1' }], creationTimestamp: new Date(Date.now() - 7200_000).toISOString() }),
        spec: { parallelism: 1, backoffLimit: 6 }, status: { succeeded: 1, startTime: t, completionTime: t } },
      { metadata: m('nightly-2', 'j2', { ownerReferences: [{ kind: 'CronJob', name: 'nightly', uid: 'cj1' }] }),
        spec: { completions: 3 }, status: { failed: 1, conditions: [{ type: 'Failed', status: 'True' }] } },
      { metadata: m('nightly-3', 'j3', { ownerReferences: [{ kind: 'CronJob', name: 'nightly', uid: 'cj1' }], creationTimestamp: new Date().toISOString() }),
        spec: {}, status: { active: 1 } },
    ],
    cronjobs: [{ metadata: m('nightly', 'cj1'), spec: { schedule: '0 1 * * *', suspend: true, concurrencyPolicy: 'Forbid' }, status: { lastScheduleTime: t } }],
    persistentvolumeclaims: [{ metadata: m('data', 'pvc1'), spec: { accessModes: ['ReadWriteOnce'], storageClassName: 'standard', volumeName: 'pv-1',
      resources: { requests: { storage: '1Gi' } } }, status: { phase: 'Pending' } }],
    horizontalpodautoscalers: [{ metadata: m('web', 'h1'), spec: { scaleTargetRef: { kind: 'Deployment', name: 'web', apiVersion: 'apps/v1' }, maxReplicas: 5,
      metrics: [{ type: 'Resource', resource: { name: 'cpu', target: { type: 'Utilization', averageUtilization: 70 } } }] },
      status: { currentReplicas: 2, desiredReplicas: 2, currentMetrics: [{ type: 'Resource', resource: { name: 'cpu', current: { averageUtilization: 35 } } }] } }],
    events: [
      { metadata: m('ev-d1', 'e1'), type: 'Normal', reason: 'ScalingReplicaSet', message: 'Scaled up replica set web-5d8 to 2', count: 3,
        source: { component: 'deployment-controller' }, lastTimestamp: t, involvedObject: { kind: 'Deployment', name: 'web', uid: 'd1', namespace: 'team-a' } },
      { metadata: m('ev-d2', 'e2'), type: 'Warning', reason: 'BadSelector', message: '<img src=x onerror=alert(1)>', reportingComponent: 'checker',
        lastTimestamp: new Date().toISOString(), involvedObject: { kind: 'Deployment', name: 'web', namespace: 'team-a' } },
      { metadata: m('ev-p1', 'e3'), type: 'Normal', reason: 'Pulled', message: 'pulled', lastTimestamp: t, involvedObject: { kind: 'Pod', name: 'web-5d8-aaaaa', uid: 'u-web-5d8-aaaaa' } },
    ],
  };
  window.__chans = {};
  const base = a['Kube.Watch'];
  a['Kube.Watch'] = (args, msg) => {
    const [cluster, gvr, ns, stream] = args;
    const list = window.__objs[gvr.resource];
    if (!list) return base(args, msg);
    (window.__chans[gvr.resource] ??= []).push(stream.$channel);
    const items = list.filter((o) => !ns || o.metadata.namespace === ns);
    setTimeout(() => window.__fake.chan(stream.$channel, { type: 'SYNC', items }), 5);
    return window.__fake.PENDING;
  };
  window.__send = (resource, ev) => (window.__chans[resource] ?? []).forEach((ch) => window.__fake.chan(ch, ev));
  const denied = () => JSON.parse(sessionStorage.getItem('denied') ?? '[]');
  a['Kube.Can'] = ([, checks]) => checks.map((c) => !denied().includes(`${c.verb} ${c.resource}${c.subresource ? '/' + c.subresource : ''}`));
  window.__metrics = null;
  a['Kube.List'] = ([, gvr]) => {
    if (gvr.group === 'metrics.k8s.io' && window.__metrics) return window.__metrics;
    throw new Error('the server could not find the requested resource');
  };
  a['Kube.GetYAML'] = ([, , , name]) => `apiVersion: v1\nkind: X\nmetadata:\n  name: ${name}\n  resourceVersion: "1"\n`;
  a['Kube.Resources'] = () => [];
  a['Kube.OpenURL'] = () => null;
  a['Alerts.Changes'] = () => [];
  a['Runbooks.For'] = ([, ns, kind, name]) => {
    const rb = (id, title) => ({ id, title, targets: [{ kind }], updated: '2026-01-10T10:00:00Z', body: `Steps for ${title}` });
    if (kind === 'Secret' && name === 'token') return [rb('rotate.md', 'Rotate the token')];
    if (kind === 'Service') return [rb('a.md', 'A'), rb('b.md', 'B')];
    throw new Error('no runbook folder');
  };
}

await openApp(page, server.url, objects);
await page.waitForSelector('.home');
const tabs = () => page.locator('.details .tab').allInnerTexts();
const panelWidth = () => page.evaluate(() => document.querySelector('aside.details').getBoundingClientRect().width);
const openFrom = async (section, name) => {
  await page.locator('.side-item', { hasText: new RegExp(`^${section}$`) }).click();
  await page.locator('.tbody .tr', { has: page.locator('.td.name', { hasText: new RegExp(`^${name}$`) }) }).click();
  await until(page, (n) => document.querySelector('.details-heading')?.textContent === n, name);
};
const card = (title) => page.locator('.details .card', { has: page.locator('.card-title', { hasText: title }) });
const row = (c, label) => c.locator(`.kv-row[data-row="${label}"] dd`);

await step('a fresh panel takes 48 % of the window; a drag stops at 420 and the width is stored', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.waitForSelector('.sidebar');
  await openFrom('Pods', 'web-5d8-aaaaa');
  eq(await panelWidth(), Math.round(1360 * 0.48));
  eq(await page.evaluate(() => localStorage.getItem('details-width')), null, 'nothing stored before a drag');
  const h = await page.locator('.details-resize').boundingBox();
  await page.mouse.move(h.x + 3, h.y + 200);
  await page.mouse.down();
  await page.mouse.move(h.x + 103, h.y + 200);
  eq(await panelWidth(), 553, 'dragging right narrows');
  await page.mouse.move(h.x + 600, h.y + 200);
  eq(await panelWidth(), 420, 'not narrower than 420');
  await page.mouse.up();
  eq(await page.evaluate(() => localStorage.getItem('details-width')), '420');
  await page.reload();
  await page.waitForSelector('.sidebar');
  await openFrom('Pods', 'web-5d8-aaaaa');
  eq(await panelWidth(), 420, 'the width survives a restart');
});

await step('a stored width wider than the window is kept but drawn inside it, its handle in reach', async () => {
  await page.evaluate(() => localStorage.setItem('details-width', '3000'));
  await page.reload();
  await page.waitForSelector('.sidebar');
  await openFrom('Pods', 'web-5d8-aaaaa');
  eq(await page.locator('aside.details').getAttribute('data-width'), '3000');
  eq(await panelWidth(), 1000);
  const h = await page.locator('.details-resize').boundingBox();
  assert(h.x >= 0 && h.x + h.width <= 1360, `handle at ${h.x}`);
  await page.mouse.move(h.x + 3, h.y + 100);
  await page.mouse.down();
  await page.mouse.move(h.x + 53, h.y + 100);
  await page.mouse.up();
  eq(await page.evaluate(() => localStorage.getItem('details-width')), '950', 'a drag starts from the stored width, clamped to the window');
  await page.evaluate(() => localStorage.setItem('details-width', '560'));
  await page.reload();
  await page.waitForSelector('.sidebar');
});

await step('a pod on a writable cluster: Overview, Logs, Shell, YAML, Events, History, Map; its cards', async () => {
  await openFrom('Pods', 'crashy');
  eq(await tabs(), ['Overview', 'Logs', 'Shell', 'YAML', 'Events', 'History', 'Map']);
  eq(await page.locator('.details .tab.active').innerText(), 'Overview');
  eq(await page.locator('.details-head [aria-label="Back"]').count(), 0, 'opened from a row: no Back');
  const side = page.locator('.container-card[data-container="side"]');
  assert((await side.locator('.badge.tone-bad').innerText()).includes('CrashLoopBackOff'), 'bad badge of the waiting reason');
  eq(await row(side, 'Waiting').innerText(), 'back-off 40s restarting');
  assert(/^Error \(code 1\) · \S+ ago$/.test(await row(side, 'Last exit').innerText()), await row(side, 'Last exit').innerText());
  eq(await side.getByRole('button', { name: 'Shell' }).count(), 0, 'no shell into a waiting container');
  const main = page.locator('.container-card[data-container="main"]');
  assert((await row(main, 'Command').innerText()).includes('Show all'), 'a long command is clamped');
  await main.getByRole('button', { name: 'Show all' }).click();
  assert((await row(main, 'Command').innerText()).includes('x'.repeat(200)), 'and shown whole');
  eq(await row(card('Pod'), 'Node').innerText(), 'not scheduled');
  // A container's Logs pushes the same pod on the logs of that container.
  await main.getByRole('button', { name: 'Logs' }).click();
  await until(page, () => document.querySelector('.details .tab.active')?.textContent === 'Logs');
  eq(await page.locator('.details-body').getAttribute('data-body'), 'logs');
  await page.locator('.details-head [aria-label="Back"]').click();
  await until(page, () => document.querySelector('.details .tab.active')?.textContent === 'Overview');
});

await step('no Shell tab where exec is denied, nor on a read-only cluster', async () => {
  await page.evaluate(() => sessionStorage.setItem('denied', JSON.stringify(['create pods/exec'])));
  await page.reload();
  await page.waitForSelector('.sidebar');
  await openFrom('Pods', 'crashy');
  await until(page, () => ![...document.querySelectorAll('.details .tab')].some((t) => t.textContent === 'Shell'));
  eq(await tabs(), ['Overview', 'Logs', 'YAML', 'Events', 'History', 'Map']);
  await page.evaluate(() => sessionStorage.setItem('denied', '[]'));
  await page.keyboard.press('Control+2');
  await until(page, (n) => document.querySelector('.tb-cluster')?.textContent === n, live.name);
  await openFrom('Pods', 'crashy');
  eq(await tabs(), ['Overview', 'Logs', 'YAML', 'Events', 'History', 'Map']);
  await page.keyboard.press('Control+1');
  await until(page, (n) => document.querySelector('.tb-cluster')?.textContent === n, dev.name);
});

await step('a Deployment: its card, its pods, Back from one of them, no Logs without matchLabels', async () => {
  await openFrom('Deployments', 'web');
  eq(await tabs(), ['Overview', 'Logs', 'YAML', 'Events', 'History', 'Map']);
  eq(await row(card('Deployment'), 'Replicas').innerText(), '2 ready · 2 available · 2 up to date · 2 desired');
  eq(await row(card('Metadata'), 'Annotations').innerText(), '—', 'the last-applied configuration is not listed');
  eq(await card('Pods (2)').locator('.gt-row').evaluateAll((r) => r.map((x) => x.dataset.pod)), ['web-5d8-aaaaa', 'web-5d8-bbbbb']);
  eq(await card('Conditions').locator('.gt-row .badge').innerText(), 'True');
  // Events first, so Back returns to that tab.
  await page.locator('.details .tab', { hasText: 'Events' }).click();
  await page.locator('.details .tab', { hasText: 'Overview' }).click();
  await page.locator('.details .tab', { hasText: 'Events' }).click();
  await page.locator('.details .tab', { hasText: 'Overview' }).click();
  await card('Pods (2)').locator('.gt-row[data-pod="web-5d8-bbbbb"]').click();
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'web-5d8-bbbbb');
  await page.locator('.details-head [aria-label="Back"]').click();
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'web');
  eq(await page.locator('.details-head [aria-label="Back"]').count(), 0);
  await openFrom('Deployments', 'exprs');
  eq(await tabs(), ['Overview', 'YAML', 'Events', 'History', 'Map'], 'match expressions only: no Logs');
  eq(await card('Pods (0)').locator('.card-body').innerText(), 'None');
});

await step('the Events tab lists the Deployment\'s events only, newest first, as text', async () => {
  await openFrom('Deployments', 'web');
  await page.locator('.details .tab', { hasText: 'Events' }).click();
  await page.waitForSelector('.event-block');
  const blocks = await page.locator('.event-block').allInnerTexts();
  eq(blocks.length, 2, 'not the pod\'s');
  assert(blocks[0].startsWith('BadSelector') && blocks[0].includes(' ago · checker'), blocks[0]);
  assert(blocks[0].includes('<img src=x onerror=alert(1)>'), 'the message as text');
  assert(blocks[1].includes(' ago · ×3 · deployment-controller'), blocks[1]);
  eq(await page.locator('.event-block.warning').count(), 1);
  eq(await page.locator('.events-tab img').count(), 0);
});

await step('Escape closes the panel, but not from an input or while a dialog is open', async () => {
  await page.locator('[data-list-filter]').focus();
  await page.keyboard.press('Escape');
  eq(await page.locator('aside.details').count(), 1, 'kept while typing in the filter');
  await page.locator('.details-heading').click();
  await page.keyboard.press('Control+k');
  await page.waitForSelector('.palette');
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.palette'));
  eq(await page.locator('aside.details').count(), 1, 'the palette took that Escape');
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('aside.details'));
});

await step('a DELETED event shows "Not found" and keeps the tabs', async () => {
  await openFrom('ConfigMaps', 'cfg');
  eq(await tabs(), ['Overview', 'YAML', 'Events', 'History']);
  await page.evaluate(() => window.__send('configmaps', { type: 'DELETED', object: window.__objs.configmaps[0] }));
  await until(page, () => document.querySelector('.details .empty-title')?.textContent === 'Not found');
  eq(await page.locator('.details .empty-body').innerText(), 'ConfigMap cfg no longer exists in team-a.');
  eq(await tabs(), ['Overview', 'YAML', 'Events', 'History']);
  eq(await page.locator('.details-head').getByRole('button', { name: 'More actions' }).count(), 0, 'no actions without the object');
  // Back in the cluster: the panel follows.
  await page.evaluate(() => window.__send('configmaps', { type: 'ADDED', object: window.__objs.configmaps[0] }));
  await page.waitForSelector('.data-entry');
});

await step('ConfigMap data: UTF-8 sizes, binary keys, values as text', async () => {
  const entries = await page.locator('.data-entry').allInnerTexts();
  eq(entries.length, 3);
  assert(entries[1].startsWith('note.txt') && entries[1].includes('15 bytes'), entries[1]);
  assert(entries[1].includes('héllo <b>x</b>'), 'shown as text');
  assert(entries[2].includes('logo.png') && entries[2].includes('<binary>'), entries[2]);
});

await step('Secret values stay hidden until Reveal; Copy value copies the decoded text', async () => {
  await openFrom('Secrets', 'token');
  await until(page, () => document.querySelector('.details .tabs')?.textContent.endsWith('Runbook'));
  eq(await tabs(), ['Overview', 'YAML', 'Events', 'History', 'Runbook']);
  eq(await card('Data · Opaque').count(), 1);
  const pw = page.locator('.data-entry[data-key="password"]');
  eq(await pw.locator('.data-value').innerText(), '••••••••••••');
  assert((await pw.innerText()).includes('7 bytes'), 'the decoded size');
  await pw.getByRole('button', { name: 'Copy value' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Copied password'));
  eq(await page.evaluate(() => navigator.clipboard.readText()), 'hunter2');
  await pw.getByRole('button', { name: 'Reveal' }).click();
  eq(await pw.locator('.data-value').innerText(), 'hunter2');
  eq(await page.locator('.data-entry[data-key="raw"] .data-value').innerText(), '••••••••••••', 'each key separately');
  await page.locator('.data-entry[data-key="raw"]').getByRole('button', { name: 'Reveal' }).click();
  eq(await page.locator('.data-entry[data-key="raw"] .data-value').innerText(), 'not*base64', 'not base64: the raw text');
  await page.getByRole('button', { name: 'Copy name' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Name copied'));
  eq(await page.evaluate(() => navigator.clipboard.readText()), 'token');
});

await step('a Service: DNS, ports with a forward to the named port, none for an undeclared name or UDP; endpoints', async () => {
  await openFrom('Services', 'web');
  await until(page, () => document.querySelector('.details .tabs')?.textContent.endsWith('Runbooks (2)'));
  eq(await tabs(), ['Overview', 'Logs', 'YAML', 'Events', 'History', 'Map', 'Runbooks (2)']);
  eq(await row(card('Service'), 'DNS').innerText(), 'web.team-a.svc.cluster.local');
  eq(await card('Endpoints (2)').count(), 1);
  const fwd = (port) => card('Ports').locator(`.gt-row[data-port="${port}"]`).getByRole('button', { name: 'Forward' }).count();
  eq([await fwd('80'), await fwd('9090'), await fwd('53')], [1, 0, 0]);
  await card('Ports').locator('.gt-row[data-port="80"]').getByRole('button', { name: 'Forward' }).click();
  await page.waitForSelector('.confirm');
  eq(await page.locator('.confirm .modal-title').innerText(), 'Forward port 8080 of web-5d8-aaaaa', 'the port-forward prompt');
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.modal'));
});

await step('an Ingress: rules, a link for a named host (https with TLS), none for * or a wildcard', async () => {
  await page.locator('.details .tab', { hasText: 'Runbooks (2)' }).click();
  eq(await page.locator('.details .runbook-head h3').allInnerTexts(), ['A', 'B']);
  assert((await page.locator('.details .runbook-list').innerText()).includes('Steps for B'), 'the runbooks are shown whole');
  await page.locator('.details .tab', { hasText: 'Overview' }).click();
  await openFrom('Ingresses', 'shop');
  const rules = card('Rules');
  eq(await rules.locator('.gt-row a').evaluateAll((x) => x.map((a) => a.getAttribute('href'))), ['https://shop.example.com/']);
  eq(await rules.locator('.gt-row').evaluateAll((x) => x.map((r) => r.firstElementChild.textContent)), ['shop.example.com', '*', '*.example.com']);
  await rules.locator('.gt-row a').click();
  await until(page, () => window.__fake.named('Kube.OpenURL').length === 1);
  eq(await page.evaluate(() => window.__fake.named('Kube.OpenURL')[0]), ['https://shop.example.com/']);
  eq(await row(card('Ingress'), 'TLS').innerText(), 'shop.example.com → shop-tls');
});

await step('a node without metrics: two request bars and the pods bar; its pods with their namespace', async () => {
  await openFrom('Nodes', 'node-1');
  eq(await tabs(), ['Overview', 'YAML', 'Events', 'History']);
  eq(await card('Resources').locator('.resource-bar').evaluateAll((x) => x.map((b) => b.dataset.bar)), ['CPU requests', 'Memory requests', 'Pods']);
  await until(page, () => document.querySelector('.capacity')?.textContent.endsWith(' · install metrics-server for usage'));
  // Two pods of 250m on 2 cores, once the whole cluster's pods are in.
  await until(page, () => document.querySelector('[data-bar="CPU requests"]')?.textContent.includes('500m / 2 (25%)'));
  eq(await row(card('Node'), 'Taints').innerText(), 'dedicated=db:NoSchedule');
  eq(await card('Pods (2)').locator('.gt-head').innerText().then((t) => t.split(/\s+/)), ['Name', 'Namespace', 'Ready', 'Status', 'Restarts', 'Age']);
  eq(await card('Conditions').count(), 1, 'the node\'s conditions once');
});

await step('with metrics the node shows its usage bars', async () => {
  await page.evaluate(() => (window.__metrics = [{ metadata: { name: 'node-1' }, usage: { cpu: '500m', memory: '1Gi' } }]));
  await page.locator('.details-head').getByRole('button', { name: 'Close (Esc)' }).click();
  await openFrom('Nodes', 'node-1');
  await until(page, () => document.querySelectorAll('.resource-bar').length === 5);
  assert((await page.locator('[data-bar="Memory usage"]').innerText()).includes('1.0Gi / 4.0Gi (25%)'), await page.locator('[data-bar="Memory usage"]').innerText());
  assert(!(await page.locator('.capacity').innerText()).includes('metrics-server'), 'no hint with usage');
});

await step('StatefulSet, DaemonSet, Job, CronJob, claim, namespace and autoscaler cards', async () => {
  await openFrom('StatefulSets', 'db');
  eq(await row(card('StatefulSet'), 'Replicas').innerText(), '1 ready · 0 available · 0 up to date · 3 desired');
  eq(await row(card('StatefulSet'), 'Strategy').innerText(), 'OnDelete');
  eq(await row(card('StatefulSet'), 'Images').innerText(), 'pg: postgres:16');
  await openFrom('DaemonSets', 'agent');
  eq(await row(card('DaemonSet'), 'Scheduled').innerText(), '3 of 4 nodes');
  eq(await row(card('DaemonSet'), 'Ready').innerText(), '2 ready · 2 available · 1 up to date');
  await openFrom('Jobs', 'nightly-1');
  eq(await row(card('Job'), 'Completions').innerText(), '1 of 1 succeeded · 0 failed · 0 active');
  eq(await row(card('Job'), 'Backoff limit').innerText(), '6');
  await openFrom('CronJobs', 'nightly');
  eq(await row(card('CronJob'), 'Suspended').innerText(), 'Yes');
  eq(await row(card('CronJob'), 'Time zone').innerText(), "controller's local time");
  eq(await row(card('CronJob'), 'Last success').innerText(), '—');
  const jobs = await card('Jobs (3)').locator('.gt-row').allInnerTexts();
  eq(jobs.map((j) => j.split('\n').slice(0, 2).join(' ')), ['nightly-3 Running', 'nightly-2 Failed', 'nightly-1 Complete'], 'newest first');
  await card('Jobs (3)').locator('.gt-row').first().click();
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'nightly-3');
  await page.locator('.details-head [aria-label="Back"]').click();
  await openFrom('Persistent Volume Claims', 'data');
  eq(await row(card('Claim'), 'Capacity').innerText(), '1Gi');
  eq(await card('Claim').locator('.badge.tone-warn').innerText(), 'Pending');
  await openFrom('HPAs', 'web');
  eq(await row(card('Autoscaling'), 'Replicas').innerText(), '2 current · 2 desired · 1–5 allowed');
  eq(await row(card('Autoscaling'), 'Metrics').innerText(), 'cpu: 35% / 70%');
  await row(card('Autoscaling'), 'Target').getByRole('button').click();
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'web' && document.querySelector('.details .badge')?.textContent === 'Deployment');
  await page.locator('.details-head [aria-label="Back"]').click();
  await openFrom('Namespaces', 'team-a');
  eq(await row(card('Namespace'), 'Pods').innerText(), '3 · 2 healthy · 1 failing · 0 starting');
  await card('Namespace').getByRole('button', { name: 'Show its pods' }).click();
  await until(page, () => document.querySelector('.side-item.active')?.textContent === 'Pods' && !document.querySelector('aside.details'));
});

await step('the header: kind, namespace, Terminating, the first three safe actions and the full menu', async () => {
  await page.evaluate(() => {
    const p = window.__objs.pods[0];
    window.__send('pods', { type: 'MODIFIED', object: { ...p, metadata: { ...p.metadata, deletionTimestamp: new Date().toISOString() } } });
  });
  await openFrom('Pods', 'web-5d8-aaaaa');
  eq(await page.locator('.details-title').innerText().then((t) => t.split(/\s+/)), ['Pod', 'team-a', 'Terminating']);
  eq(await page.locator('.details-actions .btn').allInnerTexts(), ['Logs', 'Shell', 'Incident report']);
  await page.locator('.details-actions .btn', { hasText: 'Logs' }).click();
  await until(page, () => document.querySelector('.details .tab.active')?.textContent === 'Logs');
  const more = await page.locator('.details-head').getByRole('button', { name: 'More actions' }).boundingBox();
  const [mx, my] = [Math.round(more.x + 10), Math.round(more.y + 10)];
  await page.mouse.click(mx, my);
  await page.waitForSelector('.menu');
  const menu = await page.locator('.menu').boundingBox();
  eq([Math.round(menu.x), Math.round(menu.y)], [mx - 160, my + 12], 'the menu 160 px left of and 12 px below the mouse');
  assert((await page.locator('.menu-item').allInnerTexts()).includes('Delete…'), 'the dangerous ones are in the menu');
  await page.keyboard.press('Escape');
  eq(await page.locator('aside.details').count(), 1, 'Escape closed the menu only');
});

await step('an Event has neither Events nor History; its object is a link', async () => {
  await page.locator('.side-item', { hasText: /^Events$/ }).click();
  await page.locator('.tbody .tr').first().click();
  await page.waitForSelector('.details-heading');
  eq(await tabs(), ['Overview', 'YAML']);
  assert(['Deployment/web', 'Pod/web-5d8-aaaaa'].includes(await row(card('Event'), 'Object').innerText()), 'object link');
});

eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
