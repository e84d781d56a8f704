// The cluster dialogs on the test host against the fake API server: a kubeconfig picked through
// the shell's open dialog, a pasted kubeconfig of three contexts (stored 0600, read back by
// kubectl), a server address and token that then lists pods, the settings dialog reaching
// clusters.json, and the health dialog for an expiring certificate and a missing plugin.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, browser, done, eq, step, until } from './harness.mjs';
import { endHostTest, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, home, data, env: baseEnv } = tempHome('page-clusters-');
const env = { ...baseEnv };
delete env.KUBECONFIG;  // the default kubeconfig is the private home's, which is absent
const fakeConfig = join(dir, 'fake.yaml');
const answers = join(dir, 'open-answers');

const api = await startKubeFake(fakeapi, fakeConfig, ['--namespaces', '2', '--pods', '4', '--auth', 'token'], env);
const kubectl = (file, ...a) => execFileSync('kubectl', ['--kubeconfig', file, ...a], { env, encoding: 'utf8' });
const view = (file, path) => kubectl(file, 'config', 'view', '--raw', '--flatten', '-o', `jsonpath=${path}`).trim();
const ctx0 = kubectl(fakeConfig, 'config', 'current-context').trim();
const cluster0 = view(fakeConfig, `{.contexts[?(@.name=="${ctx0}")].context.cluster}`);
const user0 = view(fakeConfig, `{.contexts[?(@.name=="${ctx0}")].context.user}`);
const serverURL = view(fakeConfig, `{.clusters[?(@.name=="${cluster0}")].cluster.server}`);
const caPEM = Buffer.from(view(fakeConfig, `{.clusters[?(@.name=="${cluster0}")].cluster.certificate-authority-data}`), 'base64').toString();
const token = view(fakeConfig, `{.users[?(@.name=="${user0}")].user.token}`);
assert(serverURL.startsWith('https://') && caPEM.includes('BEGIN CERTIFICATE') && token, 'the fake API server\'s kubeconfig');
const namespaces = kubectl(fakeConfig, 'get', 'namespaces', '-o', 'jsonpath={.items[*].metadata.name}').split(' ').filter(Boolean);
const podsIn = (ns) => kubectl(fakeConfig, 'get', 'pods', '-n', ns, '-o', 'jsonpath={.items[*].metadata.name}').split(' ').filter(Boolean);
const ns = namespaces.find((n) => podsIn(n).length > 0);
assert(ns, 'a namespace with pods');

// A file to pick: the fake's kubeconfig with its context renamed.
const picked = join(dir, 'picked.yaml');
execFileSync('cp', [fakeConfig, picked]);
kubectl(picked, 'config', 'rename-context', ctx0, 'picked');

// The text to paste: three contexts on the fake cluster.
const trio = join(dir, 'trio.yaml');
execFileSync('cp', [fakeConfig, trio]);
kubectl(trio, 'config', 'rename-context', ctx0, 'a');
for (const c of ['b', 'c']) kubectl(trio, 'config', 'set-context', c, `--cluster=${cluster0}`, `--user=${user0}`, `--namespace=${ns}`);
const trioText = kubectl(trio, 'config', 'view', '--raw', '--flatten');

// A candidate in ~/.kube: a client certificate that expires in 5 days and a missing plugin.
const kube = join(home, '.kube');
mkdirSync(kube, { recursive: true });
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '5',
  '-subj', '/CN=soon', '-keyout', join(dir, 'soon.key'), '-out', join(dir, 'soon.pem')], { stdio: 'ignore' });
const b64 = (f) => readFileSync(f).toString('base64');
writeFileSync(join(kube, 'sick.yaml'), JSON.stringify({
  apiVersion: 'v1', kind: 'Config', 'current-context': 'expiring',
  clusters: [{ name: 'sick', cluster: { server: serverURL, 'certificate-authority-data': Buffer.from(caPEM).toString('base64') } }],
  users: [
    { name: 'soon', user: { 'client-certificate-data': b64(join(dir, 'soon.pem')), 'client-key-data': b64(join(dir, 'soon.key')) } },
    { name: 'plug', user: { exec: { apiVersion: 'client.authentication.k8s.io/v1beta1', command: 'kubelogin', args: ['get-token'] } } },
  ],
  contexts: [{ name: 'expiring', context: { cluster: 'sick', user: 'soon' } }, { name: 'plugin', context: { cluster: 'sick', user: 'plug' } }],
}));

const { th, url } = await startHost(host, data, join(dir, 'run'), env, ['--open-answers', answers]);

const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
await page.addInitScript(() => {
  window.__toasts = [];
  new MutationObserver((ms) => {
    for (const m of ms) for (const n of m.addedNodes) {
      if (n.nodeType === 1 && n.classList.contains('toast')) window.__toasts.push(n.querySelector('.toast-title')?.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
});
const sent = [];
const got = [];
const frames = (list) => (f) => {
  try {
    list.push(...[JSON.parse(String(f.payload))].flat());
  } catch {
    // Not a bridge message.
  }
};
page.on('websocket', (ws) => {
  ws.on('framesent', frames(sent));
  ws.on('framereceived', frames(got));
});
const calls = (method) => sent.filter((m) => m.t === 'call' && m.method === method);
const answered = (m) => got.some((r) => (r.t === 'result' || r.t === 'error') && r.id === m.id);
await page.goto(url);

const settings = () => JSON.parse(readFileSync(join(data, 'clusters.json'), 'utf8'));
const toasts = () => page.evaluate(() => window.__toasts);
const card = (name) => page.locator('.cluster-card[data-cluster]', { has: page.locator('.cc-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`) }) });
const idOf = (name) => card(name).getAttribute('data-cluster');
const stored = () => readdirSync(join(data, 'kubeconfigs')).map((f) => join(data, 'kubeconfigs', f));
const addDialog = () => page.locator('.modal.add-dialog');
const openAdd = async () => {
  await page.keyboard.press('Control+0');
  await page.locator('.home-actions').getByRole('button', { name: 'Add cluster' }).click();
  await addDialog().waitFor();
};

await step('with no kubeconfig the home page offers to add one', async () => {
  await page.waitForSelector('.home');
  await page.locator('.empty-title', { hasText: 'No clusters yet' }).waitFor();
});

await step('a file picked in the shell\'s open dialog adds its cluster', async () => {
  await openAdd();
  await addDialog().locator('.candidate').waitFor();
  eq(await addDialog().locator('.candidate-path').allInnerTexts(), [join(kube, 'sick.yaml')]);
  writeFileSync(answers, `${picked}\n`);
  await addDialog().getByRole('button', { name: 'Choose kubeconfig files…' }).click();
  await until(page, () => !document.querySelector('.add-dialog'), undefined, 20000);
  await until(page, () => window.__toasts.includes('Added picked'), undefined, 20000);
  eq(existsSync(answers), false, 'the dialog took the answer');
  eq(settings().files, [picked]);
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'picked');
});

await step('cancelling the open dialog adds nothing and keeps the dialog open', async () => {
  await openAdd();
  // The dialog settled, as in the step before: its candidates are in.
  await addDialog().locator('.candidate').waitFor();
  await addDialog().getByRole('button', { name: 'Choose kubeconfig files…' }).click();
  await wait(() => calls('Clusters.PickFiles').length === 2 && answered(calls('Clusters.PickFiles')[1]), 20000, 'the answer to PickFiles');
  await until(page, () => [...document.querySelectorAll('.add-dialog button')].some((e) => e.textContent === 'Choose kubeconfig files…' && !e.disabled));
  eq(await addDialog().locator('.form-error').count(), 0, 'no error');
  eq(settings().files, [picked]);
  eq(await addDialog().count(), 1);
  await page.keyboard.press('Escape');
});

await step('a pasted kubeconfig with three contexts: "Added 3 clusters", stored 0600, read back by kubectl', async () => {
  await openAdd();
  await addDialog().getByRole('tab', { name: 'Paste kubeconfig' }).click();
  await addDialog().getByPlaceholder('production-eu').fill('Trio');
  await addDialog().locator('textarea').fill(trioText);
  await addDialog().getByRole('button', { name: 'Add cluster' }).click();
  await until(page, () => !document.querySelector('.add-dialog'), undefined, 20000);
  assert((await toasts()).includes('Added 3 clusters'), 'toast');
  eq(await page.locator('.tb-cluster').innerText(), 'Trio/a', 'the first is opened');
  const files = stored();
  eq(files.length, 1, 'one stored kubeconfig');
  assert(/^\d{8}-\d{6}-[0-9a-f]{12}\.yaml$/.test(files[0].split('/').pop()), files[0]);
  eq(statSync(files[0]).mode & 0o777, 0o600, 'file mode');
  eq(statSync(join(data, 'kubeconfigs')).mode & 0o777, 0o700, 'folder mode');
  eq(kubectl(files[0], 'config', 'get-contexts', '-o', 'name').trim().split('\n').sort(), ['a', 'b', 'c']);
  eq(kubectl(files[0], '--context', 'b', 'get', 'pods', '-o', 'jsonpath={.items[*].metadata.name}').split(' ').filter(Boolean).sort(), podsIn(ns).sort());
  const aliases = Object.values(settings().prefs).map((p) => p.alias).sort();
  eq(aliases, ['Trio/a', 'Trio/b', 'Trio/c']);
});

await step('a server address and a token add a cluster that lists pods', async () => {
  await openAdd();
  await addDialog().getByRole('tab', { name: 'Server & token' }).click();
  await addDialog().getByPlaceholder('staging').fill('tok');
  await addDialog().getByPlaceholder('all namespaces').fill(ns);
  await addDialog().getByPlaceholder('https://10.0.0.1:6443').fill(serverURL);
  await addDialog().locator('textarea[data-token]').fill(token);
  await addDialog().getByPlaceholder('-----BEGIN CERTIFICATE-----').fill(caPEM);
  await addDialog().getByRole('button', { name: 'Add cluster' }).click();
  await until(page, () => !document.querySelector('.add-dialog'), undefined, 20000);
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'tok');
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  const want = podsIn(ns).sort();
  await until(page, (n) => document.querySelectorAll('.tbody .tr').length === n, want.length, 20000);
  eq((await page.locator('.tbody .td.name').allInnerTexts()).sort(), want);
  assert(!readFileSync(join(data, 'clusters.json'), 'utf8').includes(token), 'the token is not in the settings');
  const file = stored().find((f) => kubectl(f, 'config', 'current-context').trim() === 'tok');
  eq(statSync(file).mode & 0o777, 0o600, 'file mode');
});

await step('alias, colour and read-only from the settings dialog reach clusters.json; removal too', async () => {
  await page.keyboard.press('Control+0');
  const id = await idOf('Trio/b');
  await card('Trio/b').click({ button: 'right' });
  await page.locator('.menu-item', { hasText: 'Settings…' }).click();
  const d = page.locator('.modal.settings-dialog');
  await d.waitFor();
  await d.getByPlaceholder('b', { exact: true }).fill('  Bee  ');
  await d.locator('.swatch[title="#ec4899"]').click();
  await d.getByLabel('Read-only').check();
  await d.getByRole('button', { name: 'Save' }).click();
  await until(page, () => !document.querySelector('.settings-dialog'));
  eq(settings().prefs[id], { alias: 'Bee', color: '#ec4899', readOnly: true });
  await card('Bee').waitFor();

  const cid = await idOf('Trio/c');
  await card('Trio/c').click({ button: 'right' });
  await page.locator('.menu-item', { hasText: 'Settings…' }).click();
  await d.getByRole('button', { name: 'Remove' }).click();
  await page.locator('.modal.confirm').getByRole('button', { name: 'Remove' }).click();
  await until(page, () => !document.querySelector('.settings-dialog'));
  await wait(() => !(cid in settings().prefs), 5000, 'the preferences gone');
  await until(page, (x) => !document.querySelector(`.cluster-card[data-cluster="${x}"]`), cid);
  const trioFile = stored().find((f) => kubectl(f, 'config', 'get-contexts', '-o', 'name').split('\n').includes('a'));
  eq(kubectl(trioFile, 'config', 'get-contexts', '-o', 'name').trim().split('\n').sort(), ['a', 'b']);
});

await step('an expiring certificate and a missing plugin show in the health dialog with their fixes', async () => {
  await openAdd();
  await addDialog().locator('.candidate').getByRole('button', { name: 'Add' }).click();
  await until(page, () => !document.querySelector('.add-dialog'), undefined, 20000);
  assert((await toasts()).includes('Added 2 clusters'), 'added both contexts');
  await page.keyboard.press('Control+0');
  const hint = page.locator('.home > .bar');
  await until(page, () => document.querySelector('.home > .bar')?.textContent.includes('2 clusters has problems'), undefined, 20000);
  await hint.getByRole('button', { name: 'Review' }).click();
  const d = page.locator('.modal.health-dialog');
  await d.locator('.health-row').first().waitFor();
  const row = (name) => d.locator('.health-row', { has: page.locator('.health-name', { hasText: new RegExp(`^${name}$`) }) });
  const soon = await row('expiring').innerText();
  assert(/Your client certificate expires in 4 days \([A-Z][a-z]{2} \d{1,2}, \d{4}\)/.test(soon), soon);
  assert(soon.includes("Get a new kubeconfig from the cluster's administrator or provider"), soon);
  const plug = await row('plugin').innerText();
  assert(plug.includes('The credential plugin kubelogin is not installed'), plug);
  assert(plug.includes('Install it: az aks install-cli'), plug);
  await d.getByRole('button', { name: 'Close' }).last().click();
});

await step('after a reload the toast about expiring credentials comes once', async () => {
  await page.reload();
  await until(page, () => window.__toasts.length > 0, undefined, 20000);
  eq((await toasts()).filter((t) => t.startsWith('Credentials of')), ['Credentials of 1 cluster expire soon or did']);
});

await step('no page errors', async () => eq(errors, []));

await endHostTest(b, th, dir);
done();
