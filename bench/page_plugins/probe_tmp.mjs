// Plugins in the page, in Chromium through the test host (the product's back end):
//   20 enabled plugins of 500 KB each: from the first plugin's load starting to the last one
//   loaded, when the page starts with them turned on;
//   a development rebuild: from "plugins:changed" reaching the page to the new build drawn.
// Each plugin is a development folder holding a page and 500 KB of code the engine must parse.
//   node bench.mjs FAKE TESTHOST [plugins] [KB] [rebuilds]
// TW_MARKS=1 prints the last first load's marks (each plugin's load start and end).
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { home, scratch, startFake, startHost } from '../engines.mjs';
import { browser } from '../../tests/e2e/page/harness.mjs';

const [fakePath, hostPath] = process.argv.slice(2, 4).map((p) => resolve(p));
const [count = 20, kb = 500, rebuilds = 10] = process.argv.slice(4).map(Number);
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

const { kubeconfig } = await startFake(fakePath, [10], box);
const dirs = Array.from({ length: count }, (_, i) => plugin(i));
const url = await startHost(hostPath, home(box, kubeconfig, 'host'), box);
const b = await browser({ width: 1600, height: 1000 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
await page.addInitScript(() => { window.__twMarks = []; });
await page.goto(url);
const evalFn = (body) => page.evaluate(`(async () => { ${body} })()`);
const poll = async (body, what, ms = 60000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await evalFn(body)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
};
await poll("return !!globalThis.tarnwickBridge?.hasRuntime() && !!document.querySelector('.cluster-card[data-cluster]');", 'the page');
for (const d of dirs) await evalFn(`await globalThis.tarnwickBridge.call('Plugins.LoadDevFolder', ${JSON.stringify(d)}); return 1;`);

// The first load: the page started afresh with every plugin on.
const loads = [];
for (let run = 0; run < 5; run++) {
  await page.reload();
  await poll(`return (window.__twMarks || []).filter((m) => m[0] === 'plugin:loaded').length === ${count};`, 'every plugin loaded');
  const ms = await evalFn(`
    const m = window.__twMarks;
    const first = m.find((x) => x[0] === 'plugin:loading')[1];
    const last = Math.max(...m.filter((x) => x[0] === 'plugin:loaded').map((x) => x[1]));
    return last - first;`);
  loads.push(ms);
  if (process.env.TW_MARKS && run === 4) console.log(JSON.stringify(await evalFn('const t0 = window.__twMarks[0][1]; return window.__twMarks.map((m) => [m[0], Math.round(m[1] - t0), m[2]]);')));
}
await poll("const c = document.querySelector('.cluster-card[data-cluster]'); if (c) c.click(); return !!document.querySelector('.sidebar');", 'the cluster');
await evalFn("[...document.querySelectorAll('.side-item')].find((e) => e.textContent === 'Bench 0 b0').click(); return 1;");
await poll("return document.querySelector('.bench-title')?.textContent.startsWith('Bench page 0 b0');", 'the page');

// Development rebuilds of plugin 0, its page open: "plugins:changed" → the new build's frame.
const reloads = [];
const cdp = await page.context().newCDPSession(page);
await cdp.send('Profiler.enable');
await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
await cdp.send('Profiler.start');
for (let n = 1; n <= rebuilds; n++) {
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
  await poll('return window.__drawn > 0;', 'the rebuilt page');
  reloads.push(await evalFn("const c = window.__twMarks.find((m) => m[0] === 'plugins:changed'); return window.__drawn - c[1];"));
  if (process.env.TW_MARKS) console.log(JSON.stringify(await evalFn('const t0 = window.__twMarks[0][1]; return [...window.__twMarks.map((m) => [m[0], Math.round(m[1] - t0), m[2]]), ["drawn", Math.round(window.__drawn - t0)]];')));
}

{
const { profile } = await cdp.send('Profiler.stop');
const self = new Map();
const byId = new Map(profile.nodes.map((n) => [n.id, n]));
const parent = new Map(); for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
const dt = profile.timeDeltas;
profile.samples.forEach((id, k) => { const n = byId.get(id); const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}:${n.callFrame.columnNumber}`; self.set(key, (self.get(key) ?? 0) + dt[k] / 1000); });
console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(0)} ms ${k}`).join('\n'));
}
const fmt = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(0)} ms, worst ${s[s.length - 1].toFixed(0)} ms (${s.length} runs)`;
};
console.log(`Chromium through the test host: ${count} enabled plugins of ${kb} KB, first load start → all loaded: ${fmt(loads)}`);
console.log(`Chromium through the test host: development rebuild, "plugins:changed" → new build drawn: ${fmt(reloads)}`);
await b.close();
process.exit(0);
