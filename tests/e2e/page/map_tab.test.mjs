// The details panel's Map tab in Chromium with a scripted bridge: the map of the object's
// namespace around it, a pod of a collapsed group highlighting its collapsed node, no search or
// "Problems only", an unconnected object's message, and opening pushing onto the stack.
import { assert, browser, done, eq, fakeBridge, kitDist, serve, step, until } from './harness.mjs';

const dist = await kitDist();
const server = await serve(dist);
const b = await browser({ width: 1000, height: 800 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
await page.addInitScript(fakeBridge);
await page.addInitScript(() => {
  const a = window.__answers;
  const meta = (name, uid, extra = {}) => ({ name, namespace: 'shop', uid, ...extra });
  const own = (kind, name, uid) => [{ kind, name, uid, controller: true }];
  const pods = Array.from({ length: 5 }, (_, i) => ({
    metadata: meta(`web-${i}`, `p${i}`, { labels: { app: 'web' }, ownerReferences: own('ReplicaSet', 'web-rs', 'rs1') }),
    spec: { containers: [{ name: 'c' }] },
    status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: true, state: { running: {} } }] },
  }));
  pods.push({ metadata: meta('lonely', 'p9'), spec: { containers: [{ name: 'c' }] }, status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: true, state: { running: {} } }] } });
  const lists = {
    pods,
    deployments: [{ metadata: meta('web', 'd1'), spec: { replicas: 5 }, status: { readyReplicas: 5 } }, { metadata: meta('other', 'd2'), spec: { replicas: 1 }, status: { readyReplicas: 1 } }],
    replicasets: [{ metadata: meta('web-rs', 'rs1', { ownerReferences: own('Deployment', 'web', 'd1') }), spec: { replicas: 5 }, status: { replicas: 5 } }],
  };
  window.__watched = [];
  a['Kube.Watch'] = ([, gvr, ns, stream]) => {
    window.__watched.push(`${gvr.resource}|${ns}`);
    setTimeout(() => window.__fake.chan(stream.$channel, { type: 'SYNC', items: lists[gvr.resource] ?? [] }), 5);
    return window.__fake.PENDING;
  };
  a['Kube.Resources'] = () => [{ group: 'gateway.networking.k8s.io', version: 'v1', resource: 'gateways', kind: 'Gateway', namespaced: true }];
});
await page.goto(server.url);
await until(page, () => !!window.kit);
const entry = (kind, name, gvr) => ({ kind, name, namespace: 'shop', gvr });
const podGVR = { group: '', version: 'v1', resource: 'pods' };

await step('a pod of a collapsed group: only its group, the collapsed node focused, no search', async () => {
  await page.evaluate((e) => window.kit.mapTab(e), entry('Pod', 'web-3', podGVR));
  await page.waitForSelector('[data-map-node="Pod/shop/web-rs*"]');
  eq(await page.locator('.map-group').count(), 1);
  eq(await page.locator('.map-node.focused').evaluateAll((els) => els.map((e) => e.dataset.mapNode)), ['Pod/shop/web-rs*']);
  eq(await page.locator('[data-map-search]').count(), 0);
  eq(await page.getByLabel('Problems only').count(), 0);
  eq(await page.getByLabel('Config and storage').count(), 1);
  const watched = await page.evaluate(() => window.__watched);
  assert(watched.includes('gateways|shop') && !watched.some((w) => w.startsWith('httproutes')), `only served gateway kinds: ${watched}`);
});

await step('opening from the tab pushes onto the stack', async () => {
  await page.locator('[data-map-node="ReplicaSet/shop/web-rs"]').click();
  eq((await page.evaluate(() => window.kit.details())).map((d) => `${d.kind}/${d.name}`), ['Pod/web-3', 'ReplicaSet/web-rs']);
});

await step('a lone pod draws just itself; an object not on the map is "not connected to anything"', async () => {
  await page.evaluate((e) => window.kit.mapTab(e), entry('Pod', 'lonely', podGVR));
  await page.waitForSelector('[data-map-node="Pod/shop/lonely"]');
  eq(await page.locator('[data-map-node]').count(), 1);
  await page.evaluate((e) => window.kit.mapTab(e), entry('Service', 'nothing-here', { group: '', version: 'v1', resource: 'services' }));
  await until(page, () => document.querySelector('.empty-title')?.textContent === 'Nothing to map');
  eq(await page.locator('.empty-body').innerText(), 'This object is not connected to anything.');
});

eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
