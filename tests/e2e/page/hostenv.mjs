// What the page's tests against the test host share: the build's programs, a private home
// and data folder, child processes that end with the test, and polling waits.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { assert, browser, kitDist, until } from './harness.mjs';

/** The programs named by these environment variables; the test stops when one is missing. */
export function programs(...vars) {
  const paths = vars.map((v) => process.env[v]);
  if (!paths.every((p) => p && existsSync(p))) {
    console.log(`needs ${vars.join(', ')}`);
    process.exit(1);
  }
  return paths;
}

/** A fresh folder with home/ and data/, and the environment the children run in. */
export function tempHome(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const home = join(dir, 'home');
  const data = join(dir, 'data');
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  return { dir, home, data, env: { ...process.env, HOME: home, ASAN_OPTIONS: 'detect_leaks=0' } };
}

// The fake API server and the test host run until killed: without this a test never ends.
export const children = [];
export function stopChildren() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
}
process.on('exit', stopChildren);

/**
 * Ends a test: the browser, then the test host and the other children given, each with its
 * standard input closed and a moment to stop by itself, then the rest killed and the folder gone.
 */
export async function endHostTest(b, th, dir, ...others) {
  await b.close();
  for (const c of [...others, th]) c.stdin.end();
  await new Promise((r) => setTimeout(r, 300));
  stopChildren();
  rmSync(dir, { recursive: true, force: true });
}

/** kubectl on a kubeconfig: `kc(args, input)`. The fake API server serves no schema to validate against. */
export function kubectlOn(kubeconfig, env) {
  return (args, input) =>
    execFileSync('kubectl', ['--kubeconfig', kubeconfig, ...args, ...(args[0] === 'apply' || args[0] === 'create' ? ['--validate=false'] : [])], {
      env,
      encoding: 'utf8',
      input,
    });
}

export async function wait(fn, ms = 20000, what = 'condition') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Starts the test host on a data folder; resolves with it and the page's address once it listens. */
export async function startHost(host, data, runDir, env, args = []) {
  const th = spawn(host, ['--data', data, '--run', runDir, ...args], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(th);
  let url = '';
  th.stdout.on('data', (b) => {
    const m = /listening (\S+)/.exec(String(b));
    if (m) url = m[1];
  });
  await wait(() => url !== '', 30000, 'the test host');
  return { th, url };
}

/** The fake API server writing its kubeconfig to `kubeconfig`; resolves once the file is there. */
export async function startKubeFake(fakeapi, kubeconfig, args, env) {
  const api = spawn(fakeapi, ['--kubeconfig', kubeconfig, ...args], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  children.push(api);
  // A safety net: a large cluster under the sanitizers takes a while to make.
  await wait(() => existsSync(kubeconfig) && statSync(kubeconfig).size > 0, 300000, 'the fake API server');
  return api;
}

/** Chromium on the page at `url`, collecting the page's uncaught errors. */
export async function openPage(url, size = { width: 1360, height: 860 }) {
  const b = await browser(size);
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  return { b, page, errors };
}

/** From home: opens the one cluster and picks the namespace `ns`. */
export async function openNamespace(page, ns) {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1, undefined, 20000);
  await page.locator('.cluster-card[data-cluster]').click();
  await page.waitForSelector('.sidebar');
  await page.getByTitle('Namespace', { exact: true }).click();
  await until(page, (n) => [...document.querySelectorAll('.ns-item')].some((e) => e.textContent === n), ns, 20000);
  await page.locator('.ns-item', { hasText: new RegExp(`^${ns}$`) }).click();
}

/**
 * The fake API server steered through control lines on its standard input; resolves once it
 * is ready with `control(line)`, which resolves when the server answered "ok".
 */
export async function startFakeApi(fakeapi, args, env) {
  const api = spawn(fakeapi, [...args, '--control', 'stdin'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(api);
  const replies = [];
  createInterface({ input: api.stdout }).on('line', (l) => replies.push(l));
  await wait(() => replies.includes('ready'), 30000, 'the fake API server');
  const settled = () => replies.filter((a) => a === 'ok' || a.startsWith('error'));
  async function control(line) {
    const before = settled().length;
    api.stdin.write(`${line}\n`);
    await wait(() => settled().length > before, 10000, line);
    const last = settled().at(-1);
    if (last !== 'ok') throw new Error(`${line}: ${last}`);
  }
  return { api, control };
}

/** Serves a kit's built files at the test host's origin, so its page keeps the bridge's origin. */
export async function routeKit(page, origin, kit) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  await page.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = normalize(join(kit, path === '/' ? 'index.html' : path));
    if (!file.startsWith(kit) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: types[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
}

/**
 * Chromium on the streams kit, served at the test host's address so the page reaches the real
 * bridge, with the host's clusters handed to the kit; `dev` is the cluster of that name.
 */
export async function openStreamsKit(url) {
  const kit = await kitDist('streams');
  // Pages fulfilled by the test count as public to chromium, which would then refuse the
  // loopback bridge.
  const b = await browser({ width: 1300, height: 850, extraArgs: ['--disable-features=LocalNetworkAccessChecks'] });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await routeKit(page, new URL(url).origin, kit);
  await page.goto(url);
  await until(page, () => !!window.streamsKit && !!window.tarnwickBridge?.hasRuntime());
  const list = await page.evaluate(() => window.tarnwickBridge.call('Clusters.List'));
  const dev = list.clusters.find((c) => c.name === 'dev');
  assert(dev, 'the dev cluster');
  await page.evaluate((l) => window.streamsKit.clusters(l), list.clusters);
  return { b, page, errors, dev };
}
