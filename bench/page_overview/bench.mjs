// The cluster Overview at 30,000 pods on 300 nodes and the Map of a namespace of 800 objects,
// in the real window (WebKitGTK, through the window test driver) and in Chromium (through the
// test host). Prints, for each:
//   opening the cluster → the Overview painted, and → every counter at its final value;
//   the longest main-thread stall from the opening to 3 s after the counters settled;
//   clicking Map (namespace of 800 objects) → the map laid out and painted, its longest stall;
//   the resident memory of the page's process.
// A stall is the longest gap between ticks of a 5 ms timer chain, less the 5 ms (both engines;
// WebKit has no long-task entries).
//   node bench.mjs FAKE DRIVER TESTHOST [window|chromium|both] [pods] [nodes] [map objects]
// TW_TASKS=1 traces Chromium's main thread and prints its longest task in wall and CPU time
// from the opening to the counters settled, and from the click on Map to the map painted.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { descendants, mb, procs } from '../procs.mjs';
import { browser } from '../../tests/e2e/page/harness.mjs';
import { taskLine, taskTracer } from '../page_lists/tasks.mjs';

const [fakePath, driverPath, hostPath] = process.argv.slice(2, 5).map((p) => resolve(p));
const mode = process.argv[5] ?? 'both';
const [pods = 30000, nodes = 300, mapObjects = 800] = process.argv.slice(6).map(Number);
const mapPods = Math.ceil(mapObjects / 8) * 4;
const dir = mkdtempSync(join(tmpdir(), 'bench-page-overview-'));
const children = [];
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

// Answers of a child that prints one line per command.
function lines(proc) {
  let buf = '';
  const waiters = [];
  const queue = [];
  proc.stdout.on('data', (c) => {
    buf += c.toString();
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const l = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (l.startsWith('external ')) continue;
      const w = waiters.shift();
      if (w) w(l);
      else queue.push(l);
    }
  });
  return (ms = 120000) =>
    new Promise((res, rej) => {
      if (queue.length) return res(queue.shift());
      const t = setTimeout(() => rej(new Error('no answer')), ms);
      waiters.push((l) => {
        clearTimeout(t);
        res(l);
      });
    });
}

const kubeconfig = join(dir, 'config');
const fake = spawn(fakePath, [kubeconfig, String(pods), String(nodes), String(mapObjects)], { stdio: ['pipe', 'pipe', 'inherit'] });
children.push(fake);
const fakeNext = lines(fake);
if ((await fakeNext(300000)) !== 'ready') throw new Error('the fake API server did not start');


// ---- the measuring script, the same in both engines
const probe = `
  const b = (window.__bench ??= {});
  b.stalls = []; b.ticking = true;
  if (!b.ticker) {
    b.ticker = true;
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      if (b.ticking) b.stalls.push([last, now - last - 5]);
      last = now;
      setTimeout(tick, 5);
    };
    setTimeout(tick, 5);
  }
  b.maxStall = (from, to) => Math.max(0, ...b.stalls.filter(([t]) => t >= from - 1 && t <= to).map(([, d]) => d));
  b.painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))));
  return 1;`;

const steps = {
  homeReady: `return !!document.querySelector('.cluster-card[data-cluster]');`,
  openCluster: `
    const b = window.__bench;
    b.clickAt = performance.now(); b.shownAt = 0; b.settledAt = 0; b.sideAt = 0;
    document.querySelector('.cluster-card[data-cluster]').click();
    const want = { pods: '${pods + mapPods}', nodes: '${nodes}/${nodes}' };
    const watch = () => {
      const v = (s) => document.querySelector('[data-counter="' + s + '"] .ov-counter-value')?.textContent;
      if (!b.sideAt && document.querySelector('.sidebar')) requestAnimationFrame(() => { b.sideAt = performance.now(); });
      if (!b.shownAt && document.querySelector('.ov-counter')) requestAnimationFrame(() => { b.shownAt = performance.now(); });
      if (b.shownAt && v('pods') === want.pods && v('nodes') === want.nodes && v('namespaces') !== '…' && v('deployments') !== '…') {
        requestAnimationFrame(() => { b.settledAt = performance.now(); });
        return;
      }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    return 1;`,
  overview: `
    const b = window.__bench;
    if (!b.settledAt || performance.now() < b.settledAt + 3000) return null;
    const v = (s) => document.querySelector('[data-counter="' + s + '"] .ov-counter-value')?.textContent;
    return { side: b.sideAt - b.clickAt, firstStall: b.maxStall(b.clickAt, b.shownAt), shown: b.shownAt - b.clickAt, settled: b.settledAt - b.clickAt, stallToSettled: b.maxStall(b.clickAt, b.settledAt),
      stallAfter: b.maxStall(b.settledAt, performance.now()), counters: ['nodes', 'pods', 'deployments', 'namespaces', 'events'].map(v).join(' | ') };`,
  openPicker: `
    const p = document.querySelector('[title="Namespace"]');
    if (!p) return false;
    p.click();
    return true;`,
  pickMap: `
    const item = [...document.querySelectorAll('.ns-item')].find((e) => e.textContent === 'bench-map');
    if (!item) return false;
    item.click();
    return true;`,
  clickMap: `
    const b = window.__bench;
    const item = [...document.querySelectorAll('.side-item')].find((e) => e.textContent.trim() === 'Map');
    b.mapAt = performance.now(); b.mapDone = 0;
    item.click();
    const watch = () => {
      if (document.querySelector('.map-cut') && Number(document.querySelector('[data-map-canvas]')?.dataset.mapDrawn) > 0) {
        requestAnimationFrame(() => { b.mapDone = performance.now(); });
        return;
      }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    return 1;`,
  mapped: `
    const b = window.__bench;
    if (!b.mapDone) return null;
    const c = document.querySelector('[data-map-canvas]');
    return { ms: b.mapDone - b.mapAt, stall: b.maxStall(b.mapAt, b.mapDone), nodes: c.dataset.mapDrawn, groups: c.dataset.mapGroups,
      inDom: document.querySelectorAll('[data-map-node]').length, cut: document.querySelector('.map-cut')?.textContent };`,
};

function report(engine, r) {
  console.log(`== ${engine}: ${pods + mapPods} pods on ${nodes} nodes; a namespace of ${mapObjects} objects`);
  console.log(`open the cluster → the workspace's sidebar:    ${r.ov.side.toFixed(0)} ms`);
  console.log(`open the cluster → Overview painted:          ${r.ov.shown.toFixed(0)} ms   (longest stall till then ${r.ov.firstStall.toFixed(0)} ms)`);
  console.log(`open the cluster → every counter final:        ${r.ov.settled.toFixed(0)} ms   (${r.ov.counters})`);
  console.log(`longest stall, opening → counters final:       ${r.ov.stallToSettled.toFixed(0)} ms`);
  console.log(`longest stall, the 3 s after:                  ${r.ov.stallAfter.toFixed(0)} ms`);
  console.log(`click on Map → ${r.map.nodes} nodes in ${r.map.groups} groups laid out and painted: ${r.map.ms.toFixed(0)} ms`);
  console.log(`  (${r.map.inDom} nodes near the view in the page; "${r.map.cut}")`);
  console.log(`longest stall, click on Map → painted:         ${r.map.stall.toFixed(0)} ms`);
  console.log(`page process resident memory:                  ${mb(r.rss)}`);
}

async function poll(evalFn, body, what, ms = 120000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await evalFn(body);
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}`);
}

async function run(engine, evalFn, rss, trace = null) {
  const tasks = [];
  const traced = async (what, fn) => {
    if (!trace) return fn();
    const t = await trace(fn);
    tasks.push(taskLine(what, t));
    return t.result;
  };
  await poll(evalFn, steps.homeReady, 'a cluster card');
  await evalFn(probe);
  const ov = await traced('opening → counters settled', async () => {
    await evalFn(steps.openCluster);
    return poll(evalFn, steps.overview, 'the Overview settled', 300000);
  });
  await poll(evalFn, steps.openPicker, 'the namespace picker');
  await poll(evalFn, steps.pickMap, 'the bench-map namespace');
  await new Promise((r) => setTimeout(r, 1500));
  await evalFn(probe);
  const map = await traced('click on Map → painted', async () => {
    await evalFn(steps.clickMap);
    return poll(evalFn, steps.mapped, 'the map painted', 120000);
  });
  report(engine, { ov, map, rss: rss() });
  for (const l of tasks) console.log(`main-thread tasks, ${l}`);
}

const home = (name) => {
  const h = join(dir, name);
  mkdirSync(join(h, 'run'), { recursive: true, mode: 0o700 });
  return { ...process.env, HOME: h, XDG_CONFIG_HOME: join(h, 'config'), XDG_RUNTIME_DIR: join(h, 'run'), KUBECONFIG: kubeconfig, NO_AT_BRIDGE: '1' };
};

if (mode === 'window' || mode === 'both') {
  const drv = spawn(driverPath, [], { stdio: ['pipe', 'pipe', 'inherit'], env: home('window') });
  children.push(drv);
  const next = lines(drv);
  if ((await next(120000)) !== 'ready') throw new Error('the window did not load');
  const evalFn = async (body) => {
    drv.stdin.write('eval ' + body.replace(/\n/g, ' ') + '\n');
    const l = await next(60000);
    if (!l.startsWith('result ')) throw new Error(l);
    return JSON.parse(l.slice(7));
  };
  const web = () => descendants(drv.pid).filter((p) => /WebKitWebProcess/.test(p.cmd)).reduce((m, p) => Math.max(m, p.rss), 0);
  await run('real window (WebKitGTK under Xvfb)', evalFn, web);
  drv.stdin.write('quit\n');
  await new Promise((r) => setTimeout(r, 1000));
}

if (mode === 'chromium' || mode === 'both') {
  const env = home('host');
  const data = join(dir, 'host-data');
  mkdirSync(data, { recursive: true });
  const th = spawn(hostPath, ['--data', data, '--run', join(dir, 'host-run')], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(th);
  let url = '';
  th.stdout.on('data', (c) => {
    const m = /listening (\S+)/.exec(String(c));
    if (m) url = m[1];
  });
  const end = Date.now() + 60000;
  while (!url && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  if (!url) throw new Error('the test host did not start');
  const b = await browser({ width: 1600, height: 1000 });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  await page.goto(url);
  const evalFn = (body) => page.evaluate(`(async () => { ${body} })()`);
  const renderer = () => descendants(process.pid).filter((p) => /--type=renderer/.test(p.cmd) && !/--extension-process/.test(p.cmd)).reduce((m, p) => Math.max(m, p.rss), 0);
  const trace = process.env.TW_TASKS ? await taskTracer(page) : null;
  await run('Chromium through the test host', evalFn, renderer, trace);
  await b.close();
}
process.exit(0);
