// Stacks end to end: the page on the test host against the fake API server, with the fake helm.
// The editor's starter stack is saved into the data folder, run, followed to its end (kubectl
// patches the statuses the waits look at), listed in the cluster, opened through a port forward
// and uninstalled with its namespace; the Valkey stack runs from its card; with helm off the
// search path a Helm stack shows the helm bar and cannot run.
// Needs TW_TESTHOST, TW_FAKEAPI and TW_FAKEHELM. Exits 77 (skipped) on a build whose Stacks
// service does not plan and install yet.
import { execFile, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openPage, programs, startFakeApi, startHost, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi, fakehelm] = programs('TW_TESTHOST', 'TW_FAKEAPI', 'TW_FAKEHELM');
const { dir, env } = tempHome('page-stacks-host-');
const data = join(dir, 'data');
const bin = join(dir, 'bin');
mkdirSync(bin);
copyFileSync(fakehelm, join(bin, 'helm'));
execFileSync('chmod', ['+x', join(bin, 'helm')]);
const fakeConfig = join(dir, 'fake.yaml');
const K = join(dir, 'clusters.yaml');

const { api, control } = await startFakeApi(fakeapi, ['--kubeconfig', fakeConfig, '--namespaces', '1', '--pods', '0'], env);
execFileSync('cp', [fakeConfig, K]);
const kc = kubectlOn(K, env);
kc(['config', 'rename-context', kc(['config', 'current-context']).trim(), 'dev']);

// Without helm on the search path first: the fake helm's folder is added for the second host.
const noHelmPath = process.env.PATH.split(':').filter((p) => !existsSync(join(p, 'helm'))).join(':');
let th;
let url;
({ th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K, PATH: noHelmPath }));
let shown = [];
const follow = (p) => createInterface({ input: p.stdout }).on('line', (l) => { if (l.startsWith('shown: ')) shown.push(l.slice(7)); });
follow(th);

let { b, page, errors } = await openPage(url, { width: 1500, height: 950 });
await until(page, () => !!window.tarnwickBridge?.hasRuntime?.(), undefined, 20000);
const bound = await page.evaluate(() =>
  window.tarnwickBridge.call('Stacks.Installed', '').then(() => true, (e) => !String(e?.message ?? e).startsWith('unknown method')));
if (!bound) {
  console.log('skipped: this build has no Stacks.Installed, Plan or Install yet');
  await endHostTest(b, th, dir, api);
  process.exit(77);
}

const toastText = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | '));
const title = () => page.locator('.modal-title').first().innerText();
const card = (id) => page.locator(`.stack-card[data-stack="${id}"]`);
async function openStacks() {
  // A later session opens on the cluster the last one had open.
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1 || document.querySelector('.sidebar'), undefined, 20000);
  if (!(await page.locator('.sidebar').count())) await page.locator('.cluster-card[data-cluster]').click();
  await page.locator('.side-item', { hasText: 'Stacks' }).click();
  await page.waitForSelector('.stacks-section .stack-card', { timeout: 20000 });
}
// Marks a Deployment or StatefulSet as rolled out, the way its controller would.
function rolledOut(kind, ns, name) {
  const status = kind === 'statefulsets'
    ? { observedGeneration: 1, replicas: 1, readyReplicas: 1, updatedReplicas: 1, availableReplicas: 1, currentReplicas: 1 }
    : { observedGeneration: 1, replicas: 1, readyReplicas: 1, updatedReplicas: 1, availableReplicas: 1 };
  kc(['-n', ns, 'patch', kind, name, '--subresource=status', '--type=merge', '-p', JSON.stringify({ status })]);
}
const exists = (args) => {
  try {
    kc(['get', ...args, '-o', 'name']);
    return true;
  } catch {
    return false;
  }
};

await step('with helm off the search path a Helm stack shows the helm bar and a disabled Run', async () => {
  await openStacks();
  await page.waitForSelector('.stacks-helm');
  assert((await page.locator('.stacks-helm').innerText()).includes('sudo snap install helm --classic'), 'the bar');
  eq((await page.locator('.stack-card').count()), 9, 'the nine built-ins');
  await card('loki').getByRole('button', { name: 'Run' }).click();
  await page.waitForSelector('.stack-run .error-box', { timeout: 20000 });
  eq(await page.locator('.stack-run .error-title').innerText(), 'The helm command is not installed');
  assert(await page.locator('.modal-foot .btn-primary').isDisabled(), 'Run is disabled');
  await page.keyboard.press('Escape');
});

// The host again, now with the fake helm on its search path; the fake API server stays.
await b.close();
th.stdin.end();
th.kill('SIGTERM');
await wait(() => th.exitCode !== null || th.signalCode !== null, 20000, 'the first test host to end');
({ th, url } = await startHost(host, data, join(dir, 'run2'), { ...env, KUBECONFIG: K, PATH: `${bin}:${process.env.PATH}` }));
shown = [];
follow(th);
({ b, page, errors } = await openPage(url, { width: 1500, height: 950 }));

await step('the editor saves its starter stack into the data folder, shown as "Yours"', async () => {
  await openStacks();
  eq(await page.locator('.stacks-helm').count(), 0, 'helm is there now');
  await page.getByRole('button', { name: 'New stack' }).click();
  await page.waitForSelector('.stack-editor .cm-content');
  await until(page, () => document.querySelector('.stack-check')?.textContent === 'My stack · 1 component · 3 settings · namespace my-stack', undefined, 20000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await page.locator('.stack-check').innerText()}`); });
  await page.locator('.stack-editor').getByRole('button', { name: 'Save' }).click();
  await until(page, () => !document.querySelector('.stack-editor'), undefined, 20000);
  assert((await toastText()).includes('Saved My stack'), await toastText());
  const files = readdirSync(join(data, 'stacks'));
  eq(files, ['my-stack.yaml']);
  assert(readFileSync(join(data, 'stacks', 'my-stack.yaml'), 'utf8').includes('id: my-stack'), 'the text as written');
  await card('my-stack').waitFor({ timeout: 20000 });
  eq(await card('my-stack').locator('.badge').allInnerTexts(), ['Yours']);
});

await step('run it and follow the job to its end while kubectl rolls the Deployment out', async () => {
  await card('my-stack').getByRole('button', { name: 'Run' }).click();
  await page.waitForSelector('.stack-run .stack-comp', { timeout: 20000 });
  eq(await title(), 'Run My stack');
  await until(page, () => !document.querySelector('.modal-foot .btn-primary').disabled, undefined, 20000);
  await page.locator('.modal-foot .btn-primary').click();
  await page.waitForSelector('.stack-job', { timeout: 20000 });
  await wait(() => exists(['-n', 'my-stack', 'deployment', 'app']), 30000, 'the Deployment');
  rolledOut('deployments', 'my-stack', 'app');
  await until(page, () => document.querySelector('.modal-title')?.textContent.includes('My stack is running'), undefined, 60000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await page.locator('.stack-job').innerText()}`); });
  eq(await page.locator('.stack-step').evaluateAll((els) => els.map((e) => e.querySelector('svg').getAttribute('aria-label'))), ['done', 'done']);
  assert((await page.locator('.stack-notes').innerText()).includes('http://app.my-stack.svc:80'), 'the notes');
  const record = JSON.parse(kc(['-n', 'my-stack', 'get', 'configmap', 'tarnwick-stack-my-stack', '-o', 'jsonpath={.data.record\\.json}']));
  eq(record.status, 'installed');
  await page.keyboard.press('Escape');
});

let target;
await step('its row under "In this cluster" opens the app through a port forward', async () => {
  const row = page.locator('.stack-installed-row[data-stack="my-stack"]');
  await row.waitFor({ timeout: 30000 });
  eq(await row.locator('.badge').innerText(), 'installed');
  // A ready pod behind the Service, and the fake's forward of its port to a local server.
  kc(['apply', '-f', '-'], JSON.stringify({
    apiVersion: 'v1', kind: 'Pod', metadata: { name: 'app-0', namespace: 'my-stack', labels: { app: 'app' } },
    spec: { containers: [{ name: 'web', image: 'nginx:1.27', ports: [{ containerPort: 80 }] }] },
  }));
  kc(['-n', 'my-stack', 'patch', 'pod', 'app-0', '--subresource=status', '--type=merge', '-p',
    JSON.stringify({ status: { phase: 'Running', conditions: [{ type: 'Ready', status: 'True' }] } })]);
  target = createServer((req, res) => res.end(`app ${req.url}`));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  await control(`forward my-stack app-0 80 ${target.address().port}`);
  await row.getByRole('button', { name: 'App', exact: true }).click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('App is at http://localhost:'), undefined, 20000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await toastText()}`); });
  const address = /App is at (http:\/\/localhost:\d+)/.exec(await toastText())[1];
  await wait(() => shown.includes(`open url ${address}`), 10000, 'the shell opening the address');
  const got = await new Promise((resolve, reject) =>
    execFile('curl', ['-sS', '--max-time', '10', `${address}/hello`], { encoding: 'utf8' }, (e, out) => (e ? reject(e) : resolve(out))));
  eq(got, 'app /hello');
  await b.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  await row.getByRole('button', { name: 'Copy the password of App' }).click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Copied the password of App'), undefined, 20000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await toastText()}`); });
  // The password the run made, as the record's Secret keeps it.
  const secret = JSON.parse(kc(['-n', 'my-stack', 'get', 'secret', 'tarnwick-stack-my-stack', '-o', 'json']));
  eq(await page.evaluate(() => navigator.clipboard.readText()), Buffer.from(secret.data.adminPassword, 'base64').toString());
});

await step('uninstall with "Also delete namespace" removes the namespace', async () => {
  const row = page.locator('.stack-installed-row[data-stack="my-stack"]');
  await row.getByRole('button', { name: 'Uninstall' }).click();
  await page.waitForSelector('.confirm');
  await page.locator('.confirm .check input').check();
  await page.locator('.confirm').getByRole('button', { name: 'Uninstall' }).click();
  await page.waitForSelector('.stack-job', { timeout: 20000 });
  await until(page, () => document.querySelector('.modal-title')?.textContent.includes('My stack was removed'), undefined, 60000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await page.locator('.stack-job').innerText()}`); });
  await wait(() => {
    try {
      const phase = kc(['get', 'namespace', 'my-stack', '-o', 'jsonpath={.status.phase}']);
      return phase === 'Terminating';
    } catch {
      return true;
    }
  }, 30000, 'the namespace to go');
  await page.keyboard.press('Escape');
});

await step('the Valkey stack runs from its card', async () => {
  await card('valkey').getByRole('button', { name: 'Run' }).click();
  await page.waitForSelector('.stack-run .stack-comp', { timeout: 20000 });
  await until(page, () => !document.querySelector('.modal-foot .btn-primary').disabled, undefined, 20000);
  await page.locator('.modal-foot .btn-primary').click();
  await page.waitForSelector('.stack-job', { timeout: 20000 });
  await wait(() => exists(['-n', 'cache', 'statefulset', 'valkey']), 30000, 'the StatefulSet');
  rolledOut('statefulsets', 'cache', 'valkey');
  await until(page, () => document.querySelector('.modal-title')?.textContent.includes('is running'), undefined, 60000)
    .catch(async (e) => { throw new Error(`${e.message}: ${await page.locator('.stack-job').innerText()}`); });
  const secret = JSON.parse(kc(['-n', 'cache', 'get', 'secret', 'tarnwick-stack-valkey', '-o', 'json']));
  assert(Buffer.from(secret.data.password, 'base64').toString().length === 20, 'a made password is kept');
  await page.keyboard.press('Escape');
});

await step('no page errors', async () => eq(errors, []));
target?.close();
await endHostTest(b, th, dir, api);
done();
