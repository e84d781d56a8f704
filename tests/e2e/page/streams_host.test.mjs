// The logs, shell, port-forward and search views end to end: the test host with the product's
// services, the fake API server steered through its control lines, kubectl and curl as the
// other clients. The Logs and Shell tabs are mounted by the streams kit, served at the test host's
// own address so the page reaches the real bridge; the title bar and the search dialog are the
// product page's. Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { execFile, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openStreamsKit, programs, startFakeApi, startHost, tempHome } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');
const { dir, env } = tempHome('page-streams-host-');
const data = join(dir, 'data');
const fakeConfig = join(dir, 'fake.yaml');
const K = join(dir, 'clusters.yaml');

const { api, control } = await startFakeApi(fakeapi, ['--kubeconfig', fakeConfig, '--namespaces', '1', '--pods', '0'], env);

// Two clusters: the fake one ("dev") and one nothing answers ("lost").
execFileSync('cp', [fakeConfig, K]);
const kc = kubectlOn(K, env);
const ctx0 = kc(['config', 'current-context']).trim();
const user0 = kc(['config', 'view', '-o', `jsonpath={.contexts[?(@.name=="${ctx0}")].context.user}`]).trim();
kc(['config', 'rename-context', ctx0, 'dev']);
kc(['config', 'set-cluster', 'lost', '--server=https://127.0.0.1:1', '--insecure-skip-tls-verify=true']);
kc(['config', 'set-context', 'lost', '--cluster=lost', `--user=${user0}`]);
kc(['config', 'use-context', 'dev']);
const ns = 'e2e-streams';
kc(['apply', '--validate=false', '-f', '-'], JSON.stringify({
  apiVersion: 'v1', kind: 'List', items: [
    { apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } },
    { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'web-0', namespace: ns, labels: { app: 'web' } },
      spec: { containers: [{ name: 'app', image: 'registry.example/web:1', ports: [{ containerPort: 80 }] }] } },
  ],
}));
await control(`log ${ns} web-0 app first line`);

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });
const origin = new URL(url).origin;

const { b, page, errors, dev } = await openStreamsKit(url);
const podEntry = { gvr: { group: '', version: 'v1', resource: 'pods' }, kind: 'Pod', namespace: ns, name: 'web-0' };
const podObj = JSON.parse(kc(['-n', ns, 'get', 'pod', 'web-0', '-o', 'json']));
const rows = () => page.locator('.logs-body .log-line').allInnerTexts();

await step('a pod\'s log followed while the fake API server appends lines; kubectl reads the same', async () => {
  await page.evaluate(([c, e, o]) => window.streamsKit.logs(c, e, o), [dev.id, podEntry, podObj]);
  await until(page, () => [...document.querySelectorAll('.logs-body .log-line')].some((r) => r.textContent === 'first line'), undefined, 20000);
  await control(`log ${ns} web-0 app level=error second line`);
  await control(`log ${ns} web-0 app third line`);
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 3, undefined, 20000);
  eq(await rows(), ['first line', 'level=error second line', 'third line']);
  eq(await page.locator('.logs-body .lv-error').count(), 1);
  assert(await page.getByTitle('Streaming').count() === 1, 'streaming');
  eq(kc(['-n', ns, 'logs', 'web-0', '-c', 'app']).trim().split('\n'), ['first line', 'level=error second line', 'third line']);
  await page.locator('select[title="Lines to start with"]').selectOption('100');
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 3, undefined, 20000);
  await control(`log ${ns} web-0 app fourth line`);
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 4, undefined, 20000);
});

const term = () => page.evaluate(() => document.querySelector('.xterm-rows')?.textContent ?? '');
await step('a shell session echoes what is typed', async () => {
  await page.evaluate(([c, e, o]) => window.streamsKit.shell(c, e, o), [dev.id, podEntry, podObj]);
  await until(page, () => document.querySelector('.xterm-rows')?.textContent.includes('Connecting to web-0/app…'), undefined, 20000);
  await page.locator('.xterm').click();
  await page.keyboard.type('echo héllo');
  await until(page, () => document.querySelector('.xterm-rows')?.textContent.includes('echo héllo'), undefined, 20000)
    .catch(async (e) => { throw new Error(`${e.message}; terminal: ${await term()}`); });
  await page.evaluate(() => window.streamsKit.clear());
});

let local = 0;
const target = createServer((req, res) => res.end(`forwarded ${req.url}`));
await new Promise((r) => target.listen(0, '127.0.0.1', r));
// Not a synchronous child: the target above answers from this process's event loop.
const curl = (port) => new Promise((resolve, reject) =>
  execFile('curl', ['-sS', '--max-time', '10', `http://127.0.0.1:${port}/through`], { encoding: 'utf8' }, (e, out) => (e ? reject(e) : resolve(out))));

await step('a port forward opened from the prompt answers curl on 127.0.0.1', async () => {
  await control(`forward ${ns} web-0 80 ${target.address().port}`);
  await page.evaluate(([c, n]) => window.streamsKit.forward(c, n, 'web-0', 80), [dev.id, ns]);
  await page.waitForSelector('.modal');
  eq(await page.getByLabel('Local port (empty for any free port)').inputValue(), '');
  await page.getByRole('button', { name: 'Start' }).click();
  await until(page, () => window.__forward.length === 1, undefined, 20000);
  const f = await page.evaluate(() => window.__forward[0]);
  assert(f && f.localPort > 0, JSON.stringify(f));
  local = f.localPort;
  assert((await page.locator('.toast').allInnerTexts()).some((t) => t.includes(`Forwarding localhost:${local} → web-0:80`)), 'the toast');
  eq(await curl(local), 'forwarded /through');
});

let refusedLocal = 0;
await step('a forward to a port nothing serves in the pod: the connection closes at once', async () => {
  await page.evaluate(([c, n]) => window.streamsKit.forward(c, n, 'web-0', 81), [dev.id, ns]);
  await page.waitForSelector('.modal');
  await page.getByRole('button', { name: 'Start' }).click();
  await until(page, () => window.__forward.length === 2, undefined, 20000);
  refusedLocal = (await page.evaluate(() => window.__forward[1])).localPort;
  let failed = false;
  try {
    await curl(refusedLocal);
  } catch {
    failed = true;
  }
  assert(failed, 'curl got an answer');
});

await step('the product\'s title bar lists the forwards, the failed one with the server\'s error; Stop ends them and curl is refused', async () => {
  await page.unroute(`${origin}/**`);
  await page.goto(url);
  await until(page, () => document.querySelector('[title="Port forwards"]')?.textContent === '2', undefined, 20000);
  // Each opening of the list asks again: the failed forward's error may come a moment later.
  const failedError = page.locator(`.pf-item:has-text("localhost:${refusedLocal} ") .pf-error`);
  for (let i = 0; i < 200; i++) {
    await page.getByTitle('Port forwards').click();
    await page.waitForSelector('.pf-item');
    if (await failedError.count() > 0) break;
    await page.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 100));
  }
  const item = (await page.locator(`.pf-item:has-text("localhost:${local} ")`).innerText()).replace(/\s+/g, ' ');
  assert(item.includes(`localhost:${local} → 80`) && item.includes(`dev · ${ns}/web-0`), item);
  eq(await page.locator(`.pf-item:has-text("localhost:${local} ") .pf-error`).count(), 0);
  const failed = await failedError.innerText();
  assert(failed.startsWith(`an error occurred forwarding ${refusedLocal} -> 81: error forwarding port 81 to pod web-0`) &&
    failed.endsWith('connect: connection refused'), failed);
  await page.locator(`.pf-item:has-text("localhost:${refusedLocal} ")`).getByRole('button', { name: 'Stop' }).click();
  await until(page, () => document.querySelector('[title="Port forwards"]')?.textContent === '1', undefined, 20000);
  await page.locator('.pf-item').getByRole('button', { name: 'Stop' }).click();
  await until(page, () => !document.querySelector('[title="Port forwards"]'), undefined, 20000);
  let refused = false;
  try {
    await curl(local);
  } catch {
    refused = true;
  }
  assert(refused, 'nothing listens once stopped');
});

await step('a search across two clusters: the hit of the one, an error group for the one that fails', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 2, undefined, 20000);
  await page.keyboard.press('Control+Shift+F');
  await page.waitForSelector('.search-everywhere');
  await page.locator('.search-everywhere input').fill('web-0');
  await page.locator('.search-everywhere input').press('Enter');
  await until(page, () => document.querySelector('.search-foot')?.textContent === '1 result', undefined, 40000);
  eq((await page.locator('.search-cluster').allInnerTexts()).sort(), ['dev', 'lost']);
  eq(await page.locator('.search-hit-error').count(), 1);
  assert((await page.locator('.search-group[data-cluster] .search-hit').innerText()).includes(`${ns}/`), 'namespace shown');
  await page.locator('.search-hit', { hasText: 'web-0' }).click();
  await until(page, () => !document.querySelector('.search-everywhere'));
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'dev', undefined, 20000);
});

await step('no page errors', async () => eq(errors, []));

target.close();
await endHostTest(b, th, dir, api);
done();
