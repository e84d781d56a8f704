// The cluster Overview against the test host and the fake API server, kubectl as the other
// client: the counters follow kubectl's adds and deletes of pods, deployments, namespaces and
// nodes, and the Map of the namespace shows what kubectl made.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { join } from 'node:path';
import { browser, done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, data, env } = tempHome('page-overview-host-');
const K = join(dir, 'config');

const api = await startKubeFake(fakeapi, K, ['--namespaces', '2', '--pods', '0'], env);
const kc = kubectlOn(K, env);
const apply = (...objs) => kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'List', items: objs }));
const ns = 'e2e-overview';
const pod = (name) => ({ apiVersion: 'v1', kind: 'Pod', metadata: { name, namespace: ns, labels: { app: 'shop' } }, spec: { containers: [{ name: 'c', image: 'registry.example/shop:1' }] } });
const deployment = (name, replicas) => ({
  apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name, namespace: ns },
  spec: { replicas, selector: { matchLabels: { app: name } }, template: { metadata: { labels: { app: name } }, spec: { containers: [{ name: 'c', image: 'registry.example/x:1' }] } } },
});
const node = (name) => ({ apiVersion: 'v1', kind: 'Node', metadata: { name } });
apply({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } });
apply(pod('shop-a'), pod('shop-b'), pod('shop-c'), deployment('idle', 0), node('worker-1'));

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });
const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
await page.goto(url);
const value = (section) => page.evaluate((s) => document.querySelector(`[data-counter="${s}"] .ov-counter-value`)?.textContent, section);
const untilValue = (section, want) =>
  until(page, ([s, w]) => document.querySelector(`[data-counter="${s}"] .ov-counter-value`)?.textContent === w, [section, want], 20000);

await step('the Overview opens with the cluster\'s counts', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1, undefined, 20000);
  await page.locator('.cluster-card[data-cluster]').click();
  await page.waitForSelector('.overview');
  await page.getByTitle('Namespace', { exact: true }).click();
  await until(page, (n) => [...document.querySelectorAll('.ns-item')].some((e) => e.textContent === n), ns, 20000);
  await page.locator('.ns-item', { hasText: new RegExp(`^${ns}$`) }).click();
  await untilValue('pods', '3');
  await untilValue('deployments', '1/1');
  await untilValue('nodes', '0/1');
  const namespaces = kc(['get', 'namespaces', '-o', 'jsonpath={.items[*].metadata.name}']).split(' ').filter(Boolean).length;
  await untilValue('namespaces', String(namespaces));
  eq(await page.locator('.ov-sub').evaluate((e) => e.textContent.startsWith('Kubernetes v')), true, 'the version from Info');
});

await step('the counters follow kubectl: pods added and deleted, a deployment, a namespace, a node', async () => {
  apply(pod('shop-d'), pod('shop-e'));
  await untilValue('pods', '5');
  kc(['-n', ns, 'delete', 'pod', 'shop-a', '--wait=false']);
  await untilValue('pods', '4');
  apply(deployment('web', 2));
  await untilValue('deployments', '1/2');
  const before = Number(await value('namespaces'));
  apply({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'e2e-overview-extra' } });
  await untilValue('namespaces', String(before + 1));
  apply(node('worker-2'));
  await untilValue('nodes', '0/2');
  kc(['delete', 'node', 'worker-2', '--wait=false']);
  await untilValue('nodes', '0/1');
});

await step('the Map of the namespace shows what kubectl made', async () => {
  await page.locator('.side-item', { hasText: /^Map$/ }).click();
  await until(page, () => !!document.querySelector('[data-map-node="Deployment/e2e-overview/web"]'), undefined, 20000);
  const ids = await page.locator('[data-map-node]').evaluateAll((els) => els.map((e) => e.dataset.mapNode).sort());
  eq(ids, ['Deployment/e2e-overview/idle', 'Deployment/e2e-overview/web', 'Pod/e2e-overview/shop-b', 'Pod/e2e-overview/shop-c', 'Pod/e2e-overview/shop-d', 'Pod/e2e-overview/shop-e']);
  eq(await page.locator('[data-map-node="Deployment/e2e-overview/web"] .map-node-status').innerText(), 'Deployment · 0/2 ready');
});

await endHostTest(b, th, dir);
done();
