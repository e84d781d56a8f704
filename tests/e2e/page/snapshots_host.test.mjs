// Snapshots end to end on the test host: a namespace of the fake API server exported through
// the page's snapshot dialog (the shell's save dialog answered from a file), the file opened
// through the open dialog once the fake server has stopped, and browsed offline: its pods
// listed, a pod's YAML and logs read from the file, every write refused.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { execFileSync } from 'node:child_process';
import { existsSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openNamespace, openPage, programs, startFakeApi, startHost, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, data, env } = tempHome('page-snapshots-host-');
const K = join(dir, 'config');
const saveAnswers = join(dir, 'save-answers');
const openAnswers = join(dir, 'open-answers');
const file = join(dir, 'shop.tarnwick');

const { api, control } = await startFakeApi(fakeapi, ['--kubeconfig', K, '--namespaces', '1', '--pods', '0'], env);
const kc = kubectlOn(K, env);
const context = kc(['config', 'current-context']).trim();
const ns = 'e2e-snap';
const pod = (name) => ({
  apiVersion: 'v1', kind: 'Pod', metadata: { name, namespace: ns, labels: { app: 'shop' } },
  spec: { containers: [{ name: 'app', image: 'registry.example/shop:3' }] },
});
kc(['apply', '--validate=false', '-f', '-'], JSON.stringify({
  apiVersion: 'v1', kind: 'List', items: [
    { apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } },
    pod('shop-0'), pod('shop-1'),
    { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'shop-config', namespace: ns }, data: { mode: 'live' } },
    { apiVersion: 'v1', kind: 'Secret', metadata: { name: 'shop-db', namespace: ns }, stringData: { password: 'hunter2-in-clear' } },
  ],
}));
await control(`log ${ns} shop-0 app first line`);
await control(`log ${ns} shop-0 app login with password=hunter2-in-clear`);
const livePods = kc(['-n', ns, 'get', 'pods', '-o', 'jsonpath={.items[*].metadata.name}']).split(' ').filter(Boolean).sort();
eq(livePods, ['shop-0', 'shop-1']);

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K },
  ['--save-answers', saveAnswers, '--open-answers', openAnswers]);

const { b, page, errors } = await openPage(url, { width: 1400, height: 880 });
const toastTitles = () => page.evaluate(() => [...document.querySelectorAll('.toast-title')].map((t) => t.textContent));
const rowNames = () => page.evaluate(() => [...document.querySelectorAll('.tbody .td.name')].map((e) => e.textContent).sort());
const call = (method, ...args) => page.evaluate(([m, a]) => window.tarnwickBridge.call(m, ...a).then(
  (r) => ({ ok: r }), (e) => ({ error: window.tarnwickBridge.errorText(e) })), [method, args]);

await step('the live namespace is listed', async () => {
  await openNamespace(page, ns);
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, (n) => document.querySelectorAll('.tbody .td.name').length === n, livePods.length, 20000);
  eq(await rowNames(), livePods);
});

await step('the snapshot dialog saves the namespace to the file the save dialog names', async () => {
  await page.keyboard.press('Control+k');
  await page.keyboard.type('snapshot of');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.snapshot-dialog');
  await until(page, (n) => document.querySelector('.snapshot-dialog select')?.value === n, ns, 20000);
  writeFileSync(saveAnswers, `${file}\n`);
  await page.getByRole('button', { name: 'Save snapshot…' }).click();
  await page.waitForSelector('.snapshot-saved', { timeout: 30000 });
  eq(existsSync(saveAnswers), false, 'the save dialog took the answer');
  eq(await page.locator('.snapshot-path').innerText(), file);
  const saved = await page.locator('.snapshot-saved').innerText();
  assert(/^Saved \d+ objects and the logs of 1 containers, [\d.]+(Ki|Mi|B)\.$/.test(saved), saved);
  eq(statSync(file).mode & 0o777, 0o600, 'file mode');
  // gzip as the independent reader: one JSON document, the pods in it, no Secret value.
  const text = execFileSync('gzip', ['-dc', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const doc = JSON.parse(text);
  eq(doc.format, 'tarnwick-snapshot');
  eq(doc.namespace, ns);
  eq(doc.objects['/v1/pods'].map((p) => p.metadata.name).sort(), livePods);
  eq(doc.objects['/v1/pods'][0].kind, 'Pod');
  assert(!text.includes('hunter2-in-clear') && !text.includes(Buffer.from('hunter2-in-clear').toString('base64')), 'no Secret value in the file');
  await page.getByRole('button', { name: 'Done' }).click();
});

await step('with the fake API server stopped, the file opens as a cluster', async () => {
  api.kill('SIGTERM');
  await wait(() => api.exitCode !== null || api.signalCode !== null, 10000, 'the fake API server to stop');
  await page.keyboard.press('Control+0');
  await page.waitForSelector('.home');
  writeFileSync(openAnswers, `${file}\n`);
  await page.locator('.home-actions').getByRole('button', { name: 'Open snapshot' }).click();
  const want = `Opened the snapshot of ${context} · ${ns}`;
  await wait(async () => (await toastTitles()).includes(want), 20000, want);
  eq(existsSync(openAnswers), false, 'the open dialog took the answer');
  await until(page, (n) => document.querySelector('.tb-cluster')?.textContent === n, `${context} · ${ns}`, 20000);
});

await step('the snapshot lists its pods offline', async () => {
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, (n) => document.querySelectorAll('.tbody .td.name').length === n, livePods.length, 20000);
  eq(await rowNames(), livePods);
});

await step("a pod's YAML and logs come from the file", async () => {
  await page.locator('.tbody .tr', { has: page.locator('.td.name', { hasText: /^shop-0$/ }) }).click();
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'shop-0', undefined, 20000);
  await page.locator('.details .tab', { hasText: /^YAML$/ }).click();
  await until(page, () => document.querySelector('.yaml-tab .cm-content')?.textContent.includes('registry.example/shop:3'), undefined, 20000);
  eq(await page.locator('.yaml-note').innerText(), 'Read-only cluster: the YAML cannot be changed here');
  await page.locator('.details .tab', { hasText: /^Logs$/ }).click();
  await until(page, () => [...document.querySelectorAll('.logs-body .log-line')].some((r) => r.textContent.includes('first line')), undefined, 20000);
  const lines = await page.locator('.logs-body .log-line').allInnerTexts();
  assert(lines.some((l) => l.includes('password=[redacted]')) && !lines.some((l) => l.includes('hunter2')), `the stored log is redacted: ${lines}`);
});

await step('writes to the snapshot are refused', async () => {
  const list = await call('Clusters.List');
  const snap = list.ok.clusters.find((c) => c.sourceKind === 'snapshot');
  assert(snap && snap.readOnly, 'the snapshot is listed read-only');
  const refused = 'this is a snapshot of a namespace: it cannot be changed, and has no live pods';
  const del = await call('Kube.Delete', snap.id, { group: '', version: 'v1', resource: 'pods' }, ns, 'shop-0', false);
  eq(del.error, refused);
  const apply = await call('Kube.Apply', snap.id, `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: shop-config\n  namespace: ${ns}\ndata:\n  mode: changed\n`, ns);
  eq(apply.error, refused);
  const again = await call('Kube.ExportSnapshot', snap.id, ns, { logs: false, changes: false });
  eq(again.error, 'this is a snapshot already');
  // The pod is still there.
  const pods = await call('Kube.List', snap.id, { group: '', version: 'v1', resource: 'pods' }, ns);
  eq(pods.ok.map((p) => p.metadata.name).sort(), livePods);
});

eq(errors, [], 'page errors');
await endHostTest(b, th, dir);
done();
