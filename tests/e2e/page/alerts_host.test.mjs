// Alerts on the test host against the fake API server, kubectl as the other client: the watch
// switch stores and drops the target in clusters.json, a crash loop after the first sync is
// notified once, and a click on that notification (handed over as a notification server would)
// opens the pod in the page.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openNamespace, openPage, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, data, env } = tempHome('page-alerts-host-');
const K = join(dir, 'config');

const api = await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '0'], env);
const kc = kubectlOn(K, env);
const ns = 'e2e-alerts';
kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'List', items: [
  { apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } },
  { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'web', namespace: ns }, spec: { containers: [{ name: 'app', image: 'nginx' }] } },
  { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'api', namespace: ns }, spec: { containers: [{ name: 'app', image: 'nginx' }] } },
] }));

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });
const notified = [];
let out = '';
th.stdout.on('data', (b) => {
  out += String(b);
  let i;
  while ((i = out.indexOf('\n')) >= 0) {
    const line = out.slice(0, i);
    out = out.slice(i + 1);
    const m = /^notified ([^\t]*)\t(.*)$/.exec(line);
    if (m) notified.push({ id: m[1], title: m[2] });
  }
});

// The stored watch targets, wherever the host keeps clusters.json under its data or home.
function storedTargets() {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === 'clusters.json') found.push(p);
    }
  };
  walk(dir);
  if (found.length !== 1) return null;
  const settings = JSON.parse(readFileSync(found[0], 'utf8'));
  return settings.watch ?? settings.watchTargets ?? settings.targets ?? [];
}

const { b, page, errors } = await openPage(url);

await step('the watch switch stores the namespace as a target in clusters.json', async () => {
  await openNamespace(page, ns);
  await page.locator('.tb-watch').click();
  await page.waitForSelector('.tb-watch.on');
  await page.waitForSelector('.icon-btn.bell');
  await until(page, () => document.querySelector('.icon-btn.bell')?.getAttribute('title') === 'Watched namespaces are healthy', undefined, 30000);
  const targets = storedTargets();
  eq(targets?.map((t) => t.namespace), [ns], 'stored targets');
});

await step('a crash loop after the sync is notified once; its click opens the pod in the page', async () => {
  kc(['patch', 'pod', 'web', '-n', ns, '--subresource=status', '--type=merge', '-p', JSON.stringify({ status: { phase: 'Running', containerStatuses: [{ name: 'app', restartCount: 3,
    state: { waiting: { reason: 'CrashLoopBackOff', message: 'back-off restarting failed container' } } }] } })]);
  await wait(() => notified.length > 0, 20000, 'a notification');
  const n = notified[0];
  eq(n.title.endsWith(' · CrashLoopBackOff'), true, `title ${n.title}`);
  eq(n.id.endsWith(`|Pod|${ns}|web|app|CrashLoopBackOff`), true, `id ${n.id}`);
  await until(page, () => document.querySelector('.bell-count')?.textContent === '1', undefined, 20000);
  // Somewhere else in the page first: the click must bring the pod up.
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => !document.querySelector('.details'), undefined, 20000);
  th.stdin.write(`click ${n.id}\n`);
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'web', undefined, 20000);
  eq((await page.locator('.details').innerText()).includes(ns), true, 'the namespace in the details');
  eq(notified.length, 1, 'one notification');
});

await step('clicks on unknown notifications open nothing and leave the host working', async () => {
  await page.getByRole('button', { name: 'Close (Esc)' }).click();
  await until(page, () => !document.querySelector('.details'), undefined, 20000);
  // Handled in order on the host's UI loop: the pod opens from the last click only.
  th.stdin.write('click no|such|alert\n');
  th.stdin.write('click \n');
  th.stdin.write(`click ${notified[0].id}\n`);
  await until(page, () => document.querySelector('.details-heading')?.textContent === 'web', undefined, 20000);
});

await step('turning the switch off drops the target from clusters.json and the bell', async () => {
  await page.locator('.tb-watch').click();
  await until(page, () => !document.querySelector('.tb-watch.on'), undefined, 20000);
  await until(page, () => !document.querySelector('.icon-btn.bell'), undefined, 20000);
  await wait(() => storedTargets()?.length === 0, 10000, 'the target to go from clusters.json');
});

eq(errors, [], 'page errors');
await endHostTest(b, th, dir);
done();
