// The Helm section and promotion end to end: the page on the test host, two fake API servers
// as two clusters, Helm storage Secrets made by kubectl, the fake helm program on PATH, and
// kubectl reading back what was promoted.
// Needs TW_TESTHOST, TW_FAKEAPI and TW_FAKEHELM.
import { execFileSync, execSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, openPage, programs, startHost, startKubeFake } from './hostenv.mjs';

const [host, fakeapi, fakehelm] = programs('TW_TESTHOST', 'TW_FAKEAPI', 'TW_FAKEHELM');

const dir = mkdtempSync(join(tmpdir(), 'page-helm-'));
const home = join(dir, 'home');
const data = join(dir, 'data');
const bin = join(dir, 'bin');
for (const d of [home, data, bin]) mkdirSync(d, { recursive: true });
copyFileSync(fakehelm, join(bin, 'helm'));
execFileSync('chmod', ['+x', join(bin, 'helm')]);
writeFileSync(join(bin, 'steps'), 'out Rollback was a success! Happy Helming!\n');
const env = { ...process.env, HOME: home, ASAN_OPTIONS: 'detect_leaks=0' };

// Two fake API servers; the second one's names are changed so the two files merge.
const configs = [join(dir, 'one.yaml'), join(dir, 'two.yaml')];
for (const c of configs) {
  await startKubeFake(fakeapi, c, [], env);
}
const renamed = (file, name) => {
  const j = JSON.parse(execFileSync('kubectl', ['--kubeconfig', file, 'config', 'view', '--raw', '-o', 'json'], { encoding: 'utf8' }));
  j.clusters.forEach((c) => { c.name = name; });
  j.users.forEach((u) => { u.name = name; });
  j.contexts = [{ name, context: { cluster: name, user: name } }];
  j['current-context'] = name;
  const out = join(dir, `${name}.json`);
  writeFileSync(out, JSON.stringify(j));
  return out;
};
const devConfig = renamed(configs[0], 'dev');
const otherConfig = renamed(configs[1], 'other');
const kc = (file, ...a) => execFileSync('kubectl', ['--kubeconfig', file, ...a], { env, encoding: 'utf8' });
const dev = (...a) => kc(devConfig, ...a);
const other = (...a) => kc(otherConfig, ...a);

// Objects made by kubectl offline, then created from JSON (the fake server reads no protobuf).
const made = (...a) => execFileSync('kubectl', ['--kubeconfig', devConfig, 'create', '-f', '-'], { input: dev(...a, '--dry-run=client', '-o', 'json'), encoding: 'utf8' });

// A release in dev with three revisions, stored as Helm stores them.
made('create', 'namespace', 'shop');
const manifest = (v) => `---\n# Source: webapp/templates/cm.yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: web-config\ndata:\n  v: "${v}"\n`;
for (const rev of [1, 2, 3]) {
  const rec = { name: 'web', namespace: 'shop', version: rev, info: { last_deployed: `2026-12-0${rev}T10:00:00Z`, status: rev === 3 ? 'deployed' : 'superseded', description: `rev ${rev}` },
    chart: { metadata: { name: 'webapp', version: `1.0.${rev}`, appVersion: '2' }, values: { replicas: 1 } }, config: { replicas: rev }, manifest: manifest(rev) };
  const f = join(dir, `rec${rev}.json`);
  writeFileSync(f, JSON.stringify(rec));
  execSync(`gzip -c ${f} | base64 -w0 > ${f}.enc`);
  const secret = kc(devConfig, 'create', 'secret', 'generic', `sh.helm.release.v1.web.v${rev}`, '-n', 'shop', '--type=helm.sh/release.v1', `--from-file=release=${f}.enc`, '--dry-run=client', '-o', 'json');
  const labelled = execFileSync('kubectl', ['--kubeconfig', devConfig, 'label', '--local', '-f', '-', 'owner=helm', 'name=web', `version=${rev}`, `status=${rec.info.status}`, '-o', 'json'], { input: secret, encoding: 'utf8' });
  execFileSync('kubectl', ['--kubeconfig', devConfig, 'create', '-f', '-'], { input: labelled, encoding: 'utf8' });
}
made('-n', 'shop', 'create', 'configmap', 'web-config', '--from-literal=mode=prod');
const deployment = dev('-n', 'shop', 'create', 'deployment', 'web', '--image=nginx:1.27', '--dry-run=client', '-o', 'json');
const withEnv = JSON.parse(deployment);
withEnv.spec.template.spec.containers[0].envFrom = [{ configMapRef: { name: 'web-config' } }];
execFileSync('kubectl', ['--kubeconfig', devConfig, 'create', '-f', '-'], { input: JSON.stringify(withEnv), encoding: 'utf8' });

const { th, url } = await startHost(host, data, join(dir, 'run'), {
  ...env, KUBECONFIG: `${devConfig}:${otherConfig}`, PATH: `${bin}:${process.env.PATH}`,
});

const { b, page, errors } = await openPage(url, { width: 1500, height: 900 });
await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 2, undefined, 20000);

await step('the release read from the cluster storage shows with its history', async () => {
  await page.locator('.cluster-card', { hasText: 'dev' }).first().click();
  await page.locator('.side-item', { hasText: 'Helm' }).click();
  await until(page, () => document.querySelector('[data-release="shop/web"]'), undefined, 20000);
  const row = await page.locator('[data-release="shop/web"]').innerText();
  assert(row.includes('webapp-1.0.3') && row.includes('deployed'), row);
  await page.locator('[data-release="shop/web"]').click();
  await page.getByRole('tab', { name: 'History' }).click();
  await until(page, () => document.querySelectorAll('.helm-history [data-revision]').length === 3, undefined, 20000);
});

await step('rolling back runs helm with the cluster\'s own context and kubeconfig', async () => {
  await page.locator('[data-revision="1"]').getByRole('button', { name: 'Roll back' }).click();
  await page.waitForSelector('.modal .diff', { timeout: 20000 });
  assert((await page.locator('.modal').innerText()).includes('Helm makes revision 4 from revision 1.'), 'message');
  await page.locator('.modal').getByRole('button', { name: 'Roll back' }).click();
  await until(page, () => document.body.textContent.includes('Rolled web back to revision 1'), undefined, 20000);
  assert((await page.locator('.toast', { hasText: 'Rolled web back' }).innerText()).includes('Happy Helming'), 'helm output as detail');
  eq(readFileSync(join(bin, 'args'), 'utf8').split('\0').slice(0, -1), ['rollback', 'web', '1', '--namespace', 'shop', '--kube-context', 'dev']);
  eq(readFileSync(join(bin, 'kubeconfig'), 'utf8'), `${devConfig}:${otherConfig}`);
  eq(readFileSync(join(bin, 'kubeconfig-count'), 'utf8').trim(), '1');
});

await step('a Deployment is promoted to the other cluster with its ConfigMap', async () => {
  await page.getByRole('button', { name: 'Close' }).first().click();
  await page.getByTitle('Namespace', { exact: true }).click();
  await until(page, () => [...document.querySelectorAll('.ns-item')].some((e) => e.textContent === 'shop'), undefined, 20000);
  await page.locator('.ns-item', { hasText: /^shop$/ }).click();
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => [...document.querySelectorAll('.tbody .td.name')].some((e) => e.textContent === 'web'), undefined, 20000);
  await page.locator('.tbody .tr', { hasText: 'web' }).first().click({ button: 'right' });
  await page.getByText('Promote to another cluster…').click();
  await page.waitForSelector('.promote-dialog');
  await page.locator('.promote-to input').fill('stage');
  // The plan of the namespace typed, not one still on its way for the namespace before it.
  await until(page, () => document.querySelector('.modal-foot')?.textContent.includes('3 objects change in other') &&
    document.querySelector('.promote-dialog')?.textContent.includes('Namespace stage does not exist'), undefined, 20000);
  const text = await page.locator('.promote-dialog').innerText();
  assert(text.includes('Namespace stage does not exist in the target cluster: it will be created'), 'namespace note');
  assert(text.includes('Bring its config maps'), 'config switch');
  await page.locator('[data-container="nginx"]').fill('nginx:1.28');
  await until(page, () => [...document.querySelectorAll('.promote-dialog .diff-line')].some((l) => l.textContent.includes('nginx:1.28')), undefined, 20000);
  await page.getByRole('button', { name: 'Promote' }).click();
  await until(page, () => document.body.textContent.includes('Promoted to other'), undefined, 20000);
  eq(other('-n', 'stage', 'get', 'deployment', 'web', '-o', 'jsonpath={.spec.template.spec.containers[0].image}'), 'nginx:1.28');
  eq(other('-n', 'stage', 'get', 'configmap', 'web-config', '-o', 'jsonpath={.data.mode}'), 'prod');
  const managers = JSON.parse(other('-n', 'stage', 'get', 'deployment', 'web', '-o', 'json', '--show-managed-fields')).metadata.managedFields.map((m) => m.manager);
  assert(managers.includes('tarnwick-promote'), `managers ${managers}`);
});

await step('no page errors', async () => eq(errors, []));

await endHostTest(b, th, dir);
done();
