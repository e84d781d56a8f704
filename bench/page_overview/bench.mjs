// The cluster Overview at 30,000 pods on 300 nodes and the Map of a namespace of 800 objects,
// in the real window (WebKitGTK, through the window test driver) and in Chromium (through the
// test host). Prints, for each:
//   opening the cluster → the Overview painted, and → every counter at its final value;
//   the longest main-thread stall from the opening to 3 s after the counters settled;
//   clicking Map (namespace of 800 objects) → the map laid out and painted, its longest stall;
//   the resident memory of the page's process.
// A stall is the longest gap between ticks of a 5 ms timer chain, less the 5 ms (both engines;
// WebKit has no long-task entries).
//   node bench.mjs FAKE DRIVER TESTHOST [window|chromium|both] [pods] [nodes] [map objects] [namespaces]
// (10 namespaces by default; Kubernetes' largest cluster: 150000 5000 800 1000)
// TW_TASKS=1 traces Chromium's main thread and prints its longest task in wall and CPU time
// from the opening to the counters settled, and from the click on Map to the map painted.
// TW_STALLS=1 prints the longest stalls of the opening with what the page marked in each
// (window.__twMarks) and the frames' rendering (a frame's callbacks to the next task);
// TW_STALLS=all also every mark and stall of the opening's first 1.5 s.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { home, openWindow, probe, rendererMemory, scratch, startFake, startHost } from '../engines.mjs';
import { mb } from '../procs.mjs';
import { browser } from '../../tests/e2e/page/harness.mjs';
import { taskLine, taskTracer } from '../page_lists/tasks.mjs';

const [fakePath, driverPath, hostPath] = process.argv.slice(2, 5).map((p) => resolve(p));
const mode = process.argv[5] ?? 'both';
const [pods = 30000, nodes = 300, mapObjects = 800, namespaces = 10] = process.argv.slice(6).map(Number);
const mapPods = Math.ceil(mapObjects / 8) * 4;
const box = scratch('bench-page-overview-');

const { kubeconfig } = await startFake(fakePath, [pods, nodes, mapObjects, namespaces], box);

// ---- the measuring script, the same in both engines

const steps = {
  homeReady: `return !!document.querySelector('.cluster-card[data-cluster]');`,
  openCluster: `
    const b = window.__bench;
    b.clickAt = performance.now(); b.shownAt = 0; b.settledAt = 0; b.sideAt = 0;
    if (${!!process.env.TW_STALLS}) {
      window.__twMarks = [];
      const frame = () => {
        const at = performance.now();
        setTimeout(() => window.__twMarks.push(['frame', at, performance.now()]), 0);
        if (!b.settledAt || performance.now() < b.settledAt + 3000) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }
    document.querySelector('.cluster-card[data-cluster]').click();
    window.__twMarks?.push(['clicked', performance.now()]);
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
  stallMarks: `
    const b = window.__bench;
    const marks = window.__twMarks ?? [];
    const top = b.stalls.filter(([t]) => t >= b.clickAt && t <= b.settledAt + 3000).sort((x, y) => y[1] - x[1]).slice(0, 8);
    const rel = (t) => (t - b.clickAt).toFixed(0);
    return top.map(([t, d]) => {
      const end = t + d + 5;
      const inside = marks.filter((m) => m[1] >= t - 1 && m[1] <= end + 1).map((m) => m[0] === 'frame' ? 'frame@' + rel(m[1]) + ' rendering ' + (m[2] - m[1]).toFixed(0) : m[0] + '@' + rel(m[1]) + (m.length > 2 ? ' ' + m[2] : ''));
      return 'stall ' + d.toFixed(0) + ' ms at ' + rel(t) + '..' + rel(end) + ': ' + inside.join(', ');
    });`,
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
  if (process.env.TW_STALLS) for (const l of await evalFn(steps.stallMarks)) console.log(`  ${l}`);
  if (process.env.TW_STALLS === 'all') console.log(await evalFn(`const b = window.__bench; return JSON.stringify({ stalls: b.stalls.filter(([t, d]) => t >= b.clickAt && t <= b.clickAt + 1500 && d > 8).map(([t, d]) => [Math.round(t - b.clickAt), Math.round(d)]), marks: window.__twMarks.filter((m) => m[1] <= b.clickAt + 1500).map((m) => [m[0], Math.round(m[1] - b.clickAt), m[2] === undefined ? '' : typeof m[2] === 'number' && m[0] === 'frame' ? Math.round(m[2] - m[1]) : m[2]]) });`));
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

if (mode === 'window' || mode === 'both') {
  const w = await openWindow(driverPath, home(box, kubeconfig, 'window'), box);
  await run('real window (WebKitGTK under Xvfb)', w.evalFn, w.memory);
  await w.close();
}

if (mode === 'chromium' || mode === 'both') {
  const url = await startHost(hostPath, home(box, kubeconfig, 'host'), box);
  const b = await browser({ width: 1600, height: 1000 });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  await page.goto(url);
  const evalFn = (body) => page.evaluate(`(async () => { ${body} })()`);
  const trace = process.env.TW_TASKS ? await taskTracer(page) : null;
  await run('Chromium through the test host', evalFn, rendererMemory, trace);
  await b.close();
}
process.exit(0);
