// The details panel against the test host and the fake API server, kubectl as the other client:
// a Deployment's pods card lists the pods its selector matches, the panel follows kubectl's
// change of the object live, and a deletion shows the not-found state.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { join } from 'node:path';
import { done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openNamespace, openPage, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, data, env } = tempHome('page-details-host-');
const K = join(dir, 'config');

const api = await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '0'], env);
const kc = kubectlOn(K, env);
const ns = 'e2e-details';
const pod = (name, app) => ({ apiVersion: 'v1', kind: 'Pod', metadata: { name, namespace: ns, labels: { app } }, spec: { containers: [{ name: 'c', image: 'registry.example/e2e:1' }] } });
kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'List', items: [
  { apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } },
  { apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name: 'web', namespace: ns },
    spec: { replicas: 2, selector: { matchLabels: { app: 'web' } }, template: { metadata: { labels: { app: 'web' } }, spec: { containers: [{ name: 'web', image: 'nginx:1.27' }] } } } },
  pod('web-a', 'web'), pod('web-b', 'web'), pod('other', 'api'),
] }));

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });

const { b, page, errors } = await openPage(url);
const replicas = () => page.locator('.card', { has: page.locator('.card-title', { hasText: /^Deployment$/ }) }).locator('.kv-row[data-row="Replicas"] dd');

await step("a Deployment's pods card lists the pods its selector matches", async () => {
  await openNamespace(page, ns);
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await page.locator('.tbody .tr', { has: page.locator('.td.name', { hasText: /^web$/ }) }).click({ timeout: 20000 });
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'web', undefined, 20000);
  await until(page, () => [...document.querySelectorAll('.card-title')].some((t) => t.textContent === 'Pods (2)'), undefined, 20000);
  eq(await page.locator('.pods-card .gt-row').evaluateAll((r) => r.map((x) => x.dataset.pod)), ['web-a', 'web-b']);
  eq(await replicas().innerText(), '0 ready · 0 available · 0 up to date · 2 desired');
  // A pod kubectl adds with the label joins the card.
  kc(['apply', '-f', '-'], JSON.stringify(pod('web-c', 'web')));
  await until(page, () => [...document.querySelectorAll('.card-title')].some((t) => t.textContent === 'Pods (3)'), undefined, 20000);
});

await step("the panel follows kubectl's change of the Deployment, then its deletion", async () => {
  kc(['-n', ns, 'patch', 'deployment', 'web', '--type=merge', '-p', '{"spec":{"replicas":5},"metadata":{"labels":{"tier":"front"}}}']);
  await until(page, () => document.querySelector('.kv-row[data-row="Replicas"] dd')?.textContent.endsWith('5 desired'), undefined, 20000);
  await until(page, () => document.querySelector('.kv-row[data-row="Labels"] dd')?.textContent.includes('tier=front'), undefined, 20000);
  kc(['-n', ns, 'delete', 'deployment', 'web', '--wait=false']);
  await until(page, () => document.querySelector('.details .empty-title')?.textContent === 'Not found', undefined, 20000);
  eq(await page.locator('.details .empty-body').innerText(), `Deployment web no longer exists in ${ns}.`);
  eq(await page.locator('.details .tab').allInnerTexts(), ['Overview', 'YAML', 'Events', 'History', 'Map']);
});

eq(errors, [], 'page errors');
await endHostTest(b, th, dir);
done();
