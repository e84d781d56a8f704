// Plugins in the page, in Chromium through the test host (the product's back end) and in the
// real window (WebKitGTK under Xvfb, through the window test driver):
//   20 enabled plugins of 500 KB each: from the first plugin mark (a load starting, or in the
//   window whatever comes first after the driver's first script) to the last one loaded, when the page starts with them turned on; every run starts a fresh engine, so no
//   script was compiled before, as on the application's start;
//   a development rebuild: from "plugins:changed" reaching the page to the new build drawn.
// Each plugin is a development folder holding a page and 500 KB of code the engine must parse.
// In the window a tiny plugin loaded first starts the marks, which Chromium gets at page start.
//   node bench.mjs FAKE TESTHOST DRIVER [chromium|window|both] [plugins] [KB] [rebuilds] [runs]
// TW_MARKS=1 prints the last first load's marks (each plugin's load start, its source's arrival,
// the end of its compile and its end) and each rebuild's.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { home, openWindow, scratch, startFake, startHost } from '../engines.mjs';
import { browser } from '../../tests/e2e/page/harness.mjs';

const [fakePath, hostPath, driverPath] = process.argv.slice(2, 5).map((p) => resolve(p));
const mode = process.argv[5] ?? 'both';
const [count = 20, kb = 500, rebuilds = 10, runs = 5] = process.argv.slice(6).map(Number);
const box = scratch('bench-page-plugins-');

// A CommonJS plugin: a page titled with its build, and a table of data that makes it `kb` KB.
function script(i, build) {
  const rows = [];
  let size = 0;
  for (let n = 0; size < kb * 1024; n++) {
    const row = `  [${n}, "row ${n} of plugin ${i}", ${(n * 7919) % 1000}, "${'x'.repeat(40)}"],\n`;
    rows.push(row);
    size += row.length;
  }
  return `const data = [\n${rows.join('')}];
const { jsx } = require('react/jsx-runtime');
exports.activate = (t) => {
  t.registerPage({ id: 'p', title: 'Bench ${i} ${build}', component: () => jsx('h1', { className: 'bench-title', children: 'Bench page ${i} ${build} ' + data.length }) });
};
`;
}

function plugin(i) {
  const dir = join(box.dir, 'plugins', `bench-${i}`);
  mkdirSync(join(dir, 'dist'), { recursive: true });
  writeFileSync(join(dir, 'package.json'), JSON.stringify({ name: `bench-plugin-${i}`, version: '1.0.0', tarnwick: { displayName: `Bench ${i}` } }));
  writeFileSync(join(dir, 'dist', 'main.js'), script(i, 'b0'));
  return dir;
}

// Starts the marks where no script can be put in before the page's own (the window).
function marker() {
  const dir = join(box.dir, 'plugins', 'marker');
  mkdirSync(join(dir, 'dist'), { recursive: true });
  writeFileSync(join(dir, 'package.json'), JSON.stringify({ name: 'bench-marker', version: '1.0.0' }));
  writeFileSync(join(dir, 'dist', 'main.js'), 'if (!Array.isArray(globalThis.__twMarks)) globalThis.__twMarks = [];\nexports.activate = () => {};\n');
  return dir;
}

const poller = (evalFn) => async (body, what, ms = 60000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await evalFn(body)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
};
const allLoaded = `return (window.__twMarks || []).filter((m) => m[0] === 'plugin:loaded' && m[2].startsWith('bench-plugin-')).length === ${count};`;
// From the first mark of any plugin (the marker's load start where the marks begin at page
// start): the bench plugins' sources are asked for together with the marker's, before their own
// loads start.
const firstLoad = `
  const all = window.__twMarks.filter((x) => x[0].startsWith('plugin:'));
  const first = Math.min(...all.map((x) => x[1]));
  const last = Math.max(...all.filter((x) => x[0] === 'plugin:loaded' && x[2].startsWith('bench-plugin-')).map((x) => x[1]));
  return last - first;`;
const marksNow = 'const t0 = window.__twMarks.find((m) => m[0].startsWith("plugin:"))?.[1] ?? 0; return window.__twMarks.map((m) => [m[0], Math.round(m[1] - t0), m[2]]);';

const dirs = Array.from({ length: count }, (_, i) => plugin(i));
const markerDir = marker();
const { kubeconfig } = await startFake(fakePath, [10], box);

// Development rebuilds of plugin 0, its page open: "plugins:changed" → the new build's frame.
let build0 = 0;  // the build of plugin 0 on disk
async function rebuildRuns(evalFn) {
  const from = build0;
  const poll = poller(evalFn);
  await poll("const c = document.querySelector('.cluster-card[data-cluster]'); if (c) c.click(); return !!document.querySelector('.sidebar');", 'the cluster');
  await poll(`const e = [...document.querySelectorAll('.side-item')].find((x) => x.textContent === 'Bench 0 b${from}'); if (e) e.click(); return !!e;`, 'the sidebar entry');
  await poll(`return document.querySelector('.bench-title')?.textContent.startsWith('Bench page 0 b${from}');`, 'the page');
  const reloads = [];
  for (let n = from + 1; n <= from + rebuilds; n++) {
    const want = `Bench page 0 b${n} `;
    await evalFn(`
      window.__twMarks = [];
      window.__drawn = 0;
      const look = () => {
        if (document.querySelector('.bench-title')?.textContent.startsWith(${JSON.stringify(want)})) {
          requestAnimationFrame(() => { window.__drawn = performance.now(); });
          return;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
      return 1;`);
    writeFileSync(join(dirs[0], 'dist', 'main.js'), script(0, `b${n}`));
    build0 = n;
    await poll('return window.__drawn > 0;', 'the rebuilt page');
    reloads.push(await evalFn("const c = window.__twMarks.find((m) => m[0] === 'plugins:changed'); return window.__drawn - c[1];"));
    if (process.env.TW_MARKS) console.log(JSON.stringify(await evalFn('const t0 = window.__twMarks[0][1]; return [...window.__twMarks.map((m) => [m[0], Math.round(m[1] - t0), m[2]]), ["drawn", Math.round(window.__drawn - t0)]];')));
  }
  return reloads;
}

const fmt = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(0)} ms, worst ${s[s.length - 1].toFixed(0)} ms, best ${s[0].toFixed(0)} ms (${s.length} runs)`;
};

if (mode === 'chromium' || mode === 'both') {
  const url = await startHost(hostPath, home(box, kubeconfig, 'host'), box);
  const host = box.children.at(-1);
  const open = async () => {
    const b = await browser({ width: 1600, height: 1000 });
    const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
    await page.addInitScript(() => { window.__twMarks = []; });
    await page.goto(url);
    return { b, page, evalFn: (body) => page.evaluate(`(async () => { ${body} })()`) };
  };
  let c = await open();
  await poller(c.evalFn)("return !!globalThis.tarnwickBridge?.hasRuntime() && !!document.querySelector('.cluster-card[data-cluster]');", 'the page');
  for (const d of [markerDir, ...dirs]) await c.evalFn(`await globalThis.tarnwickBridge.call('Plugins.LoadDevFolder', ${JSON.stringify(d)}); return 1;`);
  await poller(c.evalFn)(allLoaded, 'every plugin loaded');
  const loads = [];
  for (let run = 0; run < runs; run++) {
    await c.b.close();
    c = await open();
    await poller(c.evalFn)(allLoaded, 'every plugin loaded');
    loads.push(await c.evalFn(firstLoad));
    if (process.env.TW_MARKS && run === runs - 1) console.log(JSON.stringify(await c.evalFn(marksNow)));
  }
  const reloads = await rebuildRuns(c.evalFn);
  console.log(`Chromium through the test host: ${count} enabled plugins of ${kb} KB, first load start → all loaded: ${fmt(loads)}`);
  console.log(`Chromium through the test host: development rebuild, "plugins:changed" → new build drawn: ${fmt(reloads)}`);
  await c.b.close();
  host.kill('SIGTERM');
}

if (mode === 'window' || mode === 'both') {
  const env = home(box, kubeconfig, 'window');
  let w = await openWindow(driverPath, env, box);
  await poller(w.evalFn)("return !!document.querySelector('.cluster-card[data-cluster]');", 'the page');
  for (const d of [markerDir, ...dirs]) await w.evalFn(`await globalThis.tarnwickBridge.call('Plugins.LoadDevFolder', ${JSON.stringify(d)}); return 1;`);
  const loads = [];
  const wruns = Math.max(1, Math.min(runs, 3));
  for (let run = 0; run < wruns; run++) {
    await w.close();
    w = await openWindow(driverPath, env, box);
    // As early as the driver lets a script in; the marker's script makes them otherwise.
    await w.evalFn('if (!Array.isArray(window.__twMarks)) window.__twMarks = []; return 1;');
    await poller(w.evalFn)(allLoaded, 'every plugin loaded', 120000);
    loads.push(await w.evalFn(firstLoad));
    if (process.env.TW_MARKS && run === wruns - 1) console.log(JSON.stringify(await w.evalFn(marksNow)));
  }
  const reloads = await rebuildRuns(w.evalFn);
  console.log(`real window (WebKitGTK under Xvfb): ${count} enabled plugins of ${kb} KB, first load start → all loaded: ${fmt(loads)}`);
  console.log(`real window (WebKitGTK under Xvfb): development rebuild, "plugins:changed" → new build drawn: ${fmt(reloads)}`);
  await w.close();
}
process.exit(0);
