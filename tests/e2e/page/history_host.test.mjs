// The Changes section on the test host against the fake API server: watching a namespace
// from the page starts a runner, and kubectl's changes come back as timeline rows.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, openNamespace, openPage, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, home, data, env } = tempHome('page-history-');
const K = join(dir, 'config.yaml');

const api = await startKubeFake(fakeapi, K, ['--namespaces', '2', '--pods', '2'], env);
const kc = (...a) => execFileSync('kubectl', ['--kubeconfig', K, ...a], { env, encoding: 'utf8' });
// kubectl's own create sends protobuf, which the fake server does not read: create from JSON.
const createConfigMap = (name, ns, data) => execFileSync('kubectl', ['--kubeconfig', K, 'create', '-f', '-'], {
  env, encoding: 'utf8', input: JSON.stringify({ apiVersion: 'v1', kind: 'ConfigMap', metadata: { name, namespace: ns }, data }),
});
const ns = kc('get', 'namespaces', '-o', 'jsonpath={.items[*].metadata.name}').split(' ').filter((n) => n && !n.startsWith('kube-') && n !== 'default')[0] ?? 'default';
createConfigMap('settings', ns, { mode: 'blue' });

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });

const { b, page, errors } = await openPage(url);

await step('watching the namespace from the Changes section', async () => {
  await openNamespace(page, ns);
  await page.locator('.sidebar > .side-item', { hasText: 'Changes' }).click();
  await page.getByRole('button', { name: `Watch namespace ${ns}` }).click();
  await until(page, (n) => document.querySelector('.toast')?.textContent.includes(`Watching ${n} in `), ns, 20000);
  await page.waitForSelector('.changes-head', { timeout: 20000 });
  const stored = JSON.parse(readFileSync(join(data, 'clusters.json'), 'utf8'));
  eq(stored.watch.map((t) => t.namespace), [ns]);
  // The first sync writes the baseline of the namespace (after the 5 s save).
  await wait(() => {
    const t = join(data, 'timeline');
    if (!existsSync(t)) return false;
    return readdirSync(t).some((id) => existsSync(join(t, id, 'snapshot.json')) && readFileSync(join(t, id, 'snapshot.json'), 'utf8').includes(`@scope/${ns}`));
  }, 30000, 'the first sync saved');
  eq(await page.locator('.tl-row').count(), 0, 'a first watch records nothing');
});

await step("kubectl's edit and creation appear as rows with their wording", async () => {
  kc('patch', 'configmap', 'settings', '-n', ns, '--type=merge', '-p', '{"data":{"mode":"green"}}');
  createConfigMap('extra', ns, { a: '1' });
  await until(page, () => document.querySelectorAll('.tl-row').length === 2, undefined, 20000);
  const rows = await page.locator('.tl-row').allInnerTexts();
  assert(rows[0].includes('extra') && rows[0].includes('created'), rows[0]);
  assert(rows[1].includes('settings') && rows[1].includes('key mode changed') && rows[1].includes('by kubectl-patch'), rows[1]);
  await page.locator('.tl-row').nth(1).getByRole('button', { name: /Diff/ }).click();
  assert((await page.locator('.diff').innerText()).includes('green'), 'diff');
});

eq(errors, [], 'page errors');
await endHostTest(b, th, dir);
done();
