// The page against the test host and the fake API server: a kubeconfig of three clusters (one
// unreachable), the home page, the workspace, the namespace picker across a reload, the palette,
// the stored rail order, and the shared list cache (one Watch for two users, kubectl's change
// reaching both, release after 90 s, retry of a failing Watch), and the impact analysis.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, browser, done, eq, step, until } from './harness.mjs';
import { endHostTest, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, home, data, env } = tempHome('page-host-');
const fakeConfig = join(dir, 'fake.yaml');
const K = join(dir, 'clusters.yaml');


// The fake API server and a kubeconfig of three contexts around it.
const api = await startKubeFake(fakeapi, fakeConfig, ['--namespaces', '3', '--pods', '6'], env);
const kc = (...a) => execFileSync('kubectl', ['--kubeconfig', K, ...a], { env, encoding: 'utf8' });
execFileSync('cp', [fakeConfig, K]);
const ctx0 = kc('config', 'current-context').trim();
const cluster0 = kc('config', 'view', '-o', `jsonpath={.contexts[?(@.name=="${ctx0}")].context.cluster}`).trim();
const user0 = kc('config', 'view', '-o', `jsonpath={.contexts[?(@.name=="${ctx0}")].context.user}`).trim();
kc('config', 'rename-context', ctx0, 'dev');
kc('config', 'set-context', 'shop-prod', `--cluster=${cluster0}`, `--user=${user0}`);
kc('config', 'set-cluster', 'lost', '--server=https://127.0.0.1:1', '--insecure-skip-tls-verify=true');
kc('config', 'set-context', 'lost', '--cluster=lost', `--user=${user0}`);
kc('config', 'use-context', 'dev');
const namespaces = kc('--context', 'dev', 'get', 'namespaces', '-o', 'jsonpath={.items[*].metadata.name}').split(' ').filter(Boolean);
const podsBy = (ns) => kc('--context', 'dev', 'get', 'pods', '-n', ns, '-o', 'jsonpath={.items[*].metadata.name}').split(' ').filter(Boolean);
const ns = namespaces.find((n) => podsBy(n).length > 0);
assert(ns, 'a namespace with pods');

// The test host on that kubeconfig.
const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });

const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const sent = [];
const got = [];
// A frame holds one message or a list of them.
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
// The answer ('result' or 'error') to a call sent by the page.
const answer = (m) => got.find((r) => (r.t === 'result' || r.t === 'error') && r.id === m.id);
const calls = (method) => sent.filter((m) => m.t === 'call' && m.method === method);
const watches = (resource, namespace) => calls('Kube.Watch').filter((m) => m.args[1]?.resource === resource && m.args[2] === namespace);
const settings = () => JSON.parse(readFileSync(join(data, 'clusters.json'), 'utf8'));
const card = (name) => page.locator('.cluster-card[data-cluster]', { has: page.locator('.cc-name', { hasText: new RegExp(`^${name}$`) }) });

await page.clock.install();
await page.goto(url);

let ids = {};
await step('the home page lists the three clusters', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 3, undefined, 20000);
  eq(await page.locator('.cc-name').allInnerTexts(), ['dev', 'lost', 'shop-prod']);
  for (const n of ['dev', 'lost', 'shop-prod']) ids[n] = await card(n).getAttribute('data-cluster');
  await until(page, () => [...document.querySelectorAll('.cluster-card')].some((c) => c.textContent.includes('Unreachable')), undefined, 20000);
  assert((await card('lost').innerText()).includes('Unreachable'), 'lost is unreachable');
  const version = JSON.parse(kc('--context', 'dev', 'version', '-o', 'json')).serverVersion.gitVersion;
  await until(page, ([id, v]) => document.querySelector(`.cluster-card[data-cluster="${id}"]`)?.textContent.includes(v), [ids.dev, version], 20000);
  assert(!(await card('dev').innerText()).includes('Unreachable'), 'dev answers');
});

await step('opening the unreachable one shows its sidebar and the offline bar', async () => {
  await card('lost').locator('.cc-name').click();  // the name, not the health badge below it
  await page.waitForSelector('.sidebar');
  await until(page, () => document.querySelector('.bar-bad')?.textContent.startsWith('Cannot reach lost: '), undefined, 20000);
  // Retry reconnects, then tests again: still unreachable.
  sent.length = 0;
  await page.locator('.bar-bad').getByRole('button', { name: 'Retry' }).click();
  await wait(() => calls('Clusters.Reconnect').length === 1 && answer(calls('Clusters.Reconnect')[0]), 10000, 'the answer to Reconnect');
  eq(answer(calls('Clusters.Reconnect')[0]).t, 'result', 'Reconnect answered');
  eq(calls('Clusters.Reconnect')[0].args, [ids.lost]);
  await wait(() => calls('Clusters.Test').some((m) => m.args[0] === ids.lost && answer(m)), 20000, 'a new test of lost');
  await until(page, () => document.querySelector('.bar-bad')?.textContent.startsWith('Cannot reach lost: '), undefined, 20000);
  await page.keyboard.press('Control+0');
});

await step('the namespace picker changes the list\'s namespace, and the choice survives a reload', async () => {
  await card('dev').locator('.cc-name').click();
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await page.getByTitle('Namespace', { exact: true }).click();
  await until(page, (n) => [...document.querySelectorAll('.ns-item')].some((e) => e.textContent === n), ns, 20000);
  await page.locator('.ns-item', { hasText: new RegExp(`^${ns}$`) }).click();
  eq(await page.locator('.ns-current').innerText(), ns);
  const want = podsBy(ns).sort();
  await until(page, (n) => document.querySelectorAll('.tbody .tr').length === n, want.length, 20000);
  eq((await page.locator('.tbody .td.name').allInnerTexts()).sort(), want);
  await wait(() => settings().namespaces?.[ids.dev] === ns, 5000, 'the namespace in clusters.json');
  // The reloaded page opens on the Overview, which already watches the namespace's pods.
  sent.length = 0;
  await page.reload();
  await page.waitForSelector('.sidebar');
  eq(await page.locator('.ns-current').innerText(), ns);
  eq(await page.locator('.tb-cluster').innerText(), 'dev');
});

await step('one Watch serves the list and the palette; kubectl\'s change reaches both', async () => {
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length > 0, undefined, 20000);
  await page.keyboard.press('Control+k');
  await page.waitForSelector('.palette');
  eq(watches('pods', ns).length, 1, 'one Watch of the pods');
  kc('--context', 'dev', '-n', ns, 'run', 'e2e-added', '--image=registry.example/e2e:1', '--restart=Never');
  await page.keyboard.type('e2e-added');
  await until(page, () => document.querySelector('.palette-item.selected .palette-label')?.textContent === 'e2e-added', undefined, 20000);
  await page.keyboard.press('Escape');
  await until(page, () => [...document.querySelectorAll('.tbody .td.name')].some((e) => e.textContent === 'e2e-added'), undefined, 20000);
  eq(watches('pods', ns).length, 1, 'still one Watch');
});

await step('the list is released 90 s after its last user leaves', async () => {
  const ch = watches('pods', ns)[0].args[3].$channel;
  // Not Overview: it shows the pods of the namespace from this same list.
  await page.locator('.side-item', { hasText: 'ConfigMaps' }).click();
  await page.clock.fastForward('01:25');
  await new Promise((r) => setTimeout(r, 300));
  eq(sent.some((m) => m.t === 'close' && m.ch === ch), false, 'kept inside the delay');
  await page.clock.fastForward('00:06');
  await wait(() => sent.some((m) => m.t === 'close' && m.ch === ch), 5000, 'the close of the stream');
});

await step('the palette finds a cluster, a section and an object and opens them', async () => {
  await page.keyboard.press('Control+k');
  await page.keyboard.type('shop');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'shop-prod');
  await page.keyboard.press('Control+k');
  await page.keyboard.type('deploym');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.side-item.active')?.textContent === 'Deployments');
  await page.keyboard.press('Control+1');
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'dev');
  const pod = podsBy(ns)[0];
  await page.keyboard.press('Control+k');
  await page.keyboard.type(pod);
  await until(page, (p) => document.querySelector('.palette-item.selected .palette-label')?.textContent === p, pod, 20000);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.details');
  const head = await page.locator('.details-head').innerText();
  for (const t of ['Pod', ns, pod]) assert(head.includes(t), `the details head names ${t}`);
});

await step('dragging on the rail is stored in clusters.json', async () => {
  await page.keyboard.press('Control+0');
  await page.locator(`.rail-btn[data-cluster="${ids['shop-prod']}"]`).dragTo(page.locator(`.rail-btn[data-cluster="${ids.dev}"]`));
  await wait(() => JSON.stringify(settings().order) === JSON.stringify([ids['shop-prod'], ids.dev, ids.lost]), 5000, 'the order in clusters.json');
  await until(page, () => document.querySelector('.cc-name')?.textContent === 'shop-prod');
});

await step('Kube.Impact from the page gives the findings of deleting a Deployment', async () => {
  const live = podsBy(ns).filter((n) => n.startsWith('web-'));
  const labels = { app: 'web' };
  const dep = {
    apiVersion: 'apps/v1',
    kind: 'Deployment',
    metadata: { name: 'web', namespace: ns },
    spec: { selector: { matchLabels: labels }, template: { metadata: { labels }, spec: { containers: [{ name: 'web', image: 'registry.example/web:1' }] } } },
  };
  execFileSync('kubectl', ['--kubeconfig', K, '--context', 'dev', 'apply', '-f', '-'], { env, input: JSON.stringify(dep), encoding: 'utf8' });
  const call = (req) =>
    page.evaluate(async ([id, r]) => {
      const bridge = globalThis.tarnwickBridge;
      try {
        return { items: await bridge.call('Kube.Impact', id, r) };
      } catch (e) {
        return { error: bridge.errorText(e) };
      }
    }, [ids.dev, req]);
  const got = await call({ action: 'delete', kind: 'Deployment', namespace: ns, name: 'web' });
  assert(got.items, `findings, not ${got.error}`);
  eq(got.items[0], { severity: 'danger', text: `${live.length} pod${live.length === 1 ? ' is' : 's are'} deleted` });
  const gone = await call({ action: 'delete', kind: 'Deployment', namespace: ns, name: 'nothing-here' });
  assert(gone.error?.startsWith('could not work out the impact: '), gone.error);
  kc('--context', 'dev', '-n', ns, 'delete', 'deployment', 'web');
});

await step('a Watch that cannot start shows its error and is tried again every 5 s', async () => {
  kc('config', 'set-context', 'broken', '--cluster=nowhere', `--user=${user0}`);
  await page.reload();
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 4, undefined, 20000);
  await card('broken').locator('.cc-name').click();
  sent.length = 0;
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, () => !!document.querySelector('.list .bar-warn, .list .error-box'), undefined, 20000);
  const before = calls('Kube.Watch').length;
  await page.clock.fastForward('00:05');
  await wait(() => calls('Kube.Watch').length > before, 5000, 'a second Watch');
});

await endHostTest(b, th, dir);
done();
