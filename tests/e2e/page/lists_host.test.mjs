// The list view against the test host and the fake API server, kubectl as the other client:
// the list follows kubectl's adds and deletes; a bulk delete of 15 pods of which 2 are
// forbidden reports the partial failure, keeps those 2 selected, and deletes the 13 (kubectl checks);
// deleting a Deployment from its menu shows the cluster's own impact findings, and cancelling keeps it;
// on a read-only cluster a forced scale is refused and changes nothing.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { join } from 'node:path';
import { assert, browser, done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openNamespace, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, home, data, env } = tempHome('page-lists-host-');
const K = join(dir, 'config');

const api = await startKubeFake(fakeapi, K, ['--namespaces', '2', '--pods', '0'], env);
const kc = kubectlOn(K, env);
const ns = 'e2e-lists';
kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } }));
const pod = (name) => ({ apiVersion: 'v1', kind: 'Pod', metadata: { name, namespace: ns, labels: { app: 'e2e' } }, spec: { containers: [{ name: 'c', image: 'registry.example/e2e:1' }] } });
const podNames = () => kc(['-n', ns, 'get', 'pods', '-o', 'jsonpath={.items[*].metadata.name}']).split(' ').filter(Boolean).sort();
const names = Array.from({ length: 15 }, (_, i) => `bulk-${String(i).padStart(2, '0')}`);
kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'List', items: names.map(pod) }));

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });

const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
await page.goto(url);
const rowNames = async () => (await page.locator('.tbody .td.name').allInnerTexts()).sort();

await step('the Pods list of a namespace follows kubectl\'s adds and deletes', async () => {
  await openNamespace(page, ns);
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  // Listed, and every row drawn: a table's first showing draws its rows in two frames.
  await until(page, () => document.querySelector('.list-count')?.textContent === '15' && document.querySelectorAll('.tbody .td.name').length === 15, undefined, 20000);
  eq(await rowNames(), names);
  eq(await page.locator('.list-scope').innerText(), `in ${ns}`);
  kc(['apply', '-f', '-'], JSON.stringify(pod('late-one')));
  await until(page, () => [...document.querySelectorAll('.tbody .td.name')].some((e) => e.textContent === 'late-one'), undefined, 20000);
  kc(['-n', ns, 'delete', 'pod', 'late-one', '--wait=false']);
  await until(page, () => document.querySelector('.list-count')?.textContent === '15', undefined, 20000);
  eq(await rowNames(), names);
});

await step('deleting 15 pods with 2 forbidden: "Could not delete 2 of 15", 13 gone, the 2 stay selected', async () => {
  const denied = [names[4], names[11]];
  for (const n of denied) kc(['-n', ns, 'annotate', 'pod', n, 'fakeapi.test/forbid-delete=true']);
  await page.getByLabel('Select all').check();
  eq(await page.locator('.list-bulk .small').innerText(), '15 selected');
  await page.locator('.list-bulk').getByRole('button', { name: 'Delete' }).click();
  eq(await page.locator('.modal-title').innerText(), 'Delete 15 Pods?');
  assert((await page.locator('.confirm-message').innerText()).endsWith('…and 3 more'), 'the message lists 12 and the rest');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Could not delete 2 of 15'), undefined, 20000);
  const detail = await page.locator('.toast-bad .toast-detail').innerText();
  for (const n of denied) assert(detail.includes(`${n}: `) && detail.includes('forbidden'), detail);
  await wait(() => podNames().length === 2, 20000, 'the 13 deletions');
  eq(podNames(), denied, 'kubectl sees the forbidden two only');
  await until(page, () => document.querySelector('.list-count')?.textContent === '2', undefined, 20000);
  eq(await page.locator('.list-bulk .small').innerText(), '2 selected');
  eq(await page.locator('.tbody input[type=checkbox]:checked').count(), 2);
});

await step('deleting a Deployment from its menu shows its impact findings; Cancel keeps it (kubectl checks)', async () => {
  // Two pods of its own, the only ones a Service selects: the analysis names both losses.
  const labels = { app: 'imp' };
  const dep = { apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name: 'imp-web', namespace: ns }, spec: { replicas: 2, selector: { matchLabels: labels }, template: { metadata: { labels }, spec: { containers: [{ name: 'c', image: 'registry.example/e2e:1' }] } } } };
  const pods = ['imp-web-a', 'imp-web-b'].map((name) => ({ ...pod(name), metadata: { name, namespace: ns, labels } }));
  const svc = { apiVersion: 'v1', kind: 'Service', metadata: { name: 'imp-web', namespace: ns }, spec: { selector: labels, ports: [{ port: 80 }] } };
  kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'List', items: [dep, ...pods, svc] }));
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => [...document.querySelectorAll('.tbody .td.name')].some((e) => e.textContent === 'imp-web'), undefined, 20000);
  await page.locator('.tbody .tr', { hasText: 'imp-web' }).click({ button: 'right' });
  await page.waitForSelector('.menu');
  await page.locator('.menu-item', { hasText: 'Delete…' }).click();
  eq(await page.locator('.modal-title').innerText(), 'Delete Deployment imp-web?');
  await page.waitForSelector('.impact .impact-list', { timeout: 20000 });
  const findings = await page.locator('.impact .impact-item').allInnerTexts();
  eq(findings.map((t) => t.trim()), ['2 pods are deleted', 'Service imp-web loses all its endpoints']);
  eq(await page.locator('.impact .impact-item.sev-danger').count(), 2, 'both are dangers');
  await page.locator('.modal').getByRole('button', { name: 'Cancel' }).click();
  await until(page, () => !document.querySelector('.modal-title'));
  eq(kc(['-n', ns, 'get', 'deployment', 'imp-web', '-o', 'jsonpath={.metadata.name}']), 'imp-web', 'kubectl still sees the Deployment');
  eq(kc(['-n', ns, 'get', 'pods', '-l', 'app=imp', '-o', 'jsonpath={.items[*].metadata.name}']), 'imp-web-a imp-web-b', 'and its pods');
});

await step('a read-only cluster: no Scale in the menu, and a forced scale changes nothing (kubectl checks)', async () => {
  const dep = { apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name: 'ro-web', namespace: ns }, spec: { replicas: 1, selector: { matchLabels: { app: 'ro' } }, template: { metadata: { labels: { app: 'ro' } }, spec: { containers: [{ name: 'c', image: 'registry.example/e2e:1' }] } } } };
  kc(['apply', '-f', '-'], JSON.stringify(dep));
  const cid = await page.evaluate(async () => (await globalThis.tarnwickBridge.call('Clusters.List')).clusters[0].id);
  await page.evaluate((c) => globalThis.tarnwickBridge.call('Clusters.Update', c, { readOnly: true }), cid);
  await page.reload();
  await page.waitForSelector('.sidebar');
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => [...document.querySelectorAll('.tbody .td.name')].some((e) => e.textContent === 'ro-web'), undefined, 20000);
  await page.locator('.tbody .tr', { hasText: 'ro-web' }).click({ button: 'right' });
  await page.waitForSelector('.menu');
  const labels = await page.locator('.menu-item').allInnerTexts();
  assert(!labels.includes('Scale…') && labels.includes('View YAML'), `menu: ${labels}`);
  await page.keyboard.press('Escape');
  const forced = await page.evaluate(([c, n]) => globalThis.tarnwickBridge.call('Kube.Scale', c, { group: 'apps', version: 'v1', resource: 'deployments' }, n, 'ro-web', 5).then(() => 'done', (e) => e.message), [cid, ns]);
  assert(forced !== 'done' && /read-only/i.test(forced), `forced scale: ${forced}`);
  eq(kc(['-n', ns, 'get', 'deployment', 'ro-web', '-o', 'jsonpath={.spec.replicas}']), '1', 'kubectl sees the replicas unchanged');
});

await endHostTest(b, th, dir);
done();
