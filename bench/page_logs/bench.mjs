// The Logs tab of a workload of 40 containers at 500 lines/s each for 30 s, in the real window
// (WebKitGTK under Xvfb, through the window test driver) and in Chromium. The lines come from a
// generator in the page in place of the bridge, as JSON text parsed once, in 50 ms batches.
// Prints, for each engine: the longest main-thread stall and the number over 50 ms, long tasks
// where the engine reports them, the JS heap (Chromium) and the page process's resident memory
// over the run (flat once the 50,000-line bound is reached, after 2.5 s at this rate).
//   node bench.mjs DRIVER [window|chromium|both] [containers] [rate] [seconds]
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { descendants, procs } from '../procs.mjs';
import { browser, frontend, serve } from '../../tests/e2e/page/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const driverPath = resolve(process.argv[2]);
const mode = process.argv[3] ?? 'both';
const [containers = 40, rate = 500, seconds = 30] = process.argv.slice(4).map(Number);
const dir = mkdtempSync(join(tmpdir(), 'bench-page-logs-'));
const children = [];
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
});

// One classic script (the window's page allows no other), with its style sheet beside it.
const require = createRequire(join(frontend, 'package.json'));
const { build } = await import(require.resolve('vite'));
const out = join(dir, 'dist');
await build({
  configFile: false, root: join(here, 'page'), logLevel: 'error',
  define: { 'process.env.NODE_ENV': '"production"' },
  resolve: { alias: [{ find: /^(react|react-dom|zustand|lucide-react)(\/.*)?$/, replacement: `${join(frontend, 'node_modules')}/$1$2` }] },
  build: { outDir: out, emptyOutDir: true, lib: { entry: join(here, 'page', 'main.tsx'), formats: ['iife'], name: 'logsBench', fileName: () => 'bench.js', cssFileName: 'bench' } },
});
const js = readFileSync(join(out, 'bench.js'), 'utf8');
const css = readdirSync(out).filter((f) => f.endsWith('.css')).map((f) => readFileSync(join(out, f), 'utf8')).join('\n');
const inject = join(dir, 'inject.js');
writeFileSync(inject, `{ const s = document.createElement('style'); s.textContent = ${JSON.stringify(css)}; document.head.appendChild(s); }\n${js}\nreturn 1;`);
writeFileSync(join(out, 'index.html'), '<!doctype html><html><head><meta charset="UTF-8"><link rel="stylesheet" href="bench.css"></head><body><script src="bench.js"></script></body></html>');
for (const f of readdirSync(out)) if (f.endsWith('.css') && f !== 'bench.css') writeFileSync(join(out, 'bench.css'), readFileSync(join(out, f)));


async function run(engine, start, poll, rss) {
  await start();
  const t0 = Date.now();
  const mem = [];
  let r = null;
  const end = t0 + (seconds + 120) * 1000;
  let next = 0;
  while (!r && Date.now() < end) {
    const at = (Date.now() - t0) / 1000;
    if (at >= next) {
      mem.push({ at, mb: rss() / 1e6 });
      next += 2.5;
    }
    r = await poll();
    if (!r) await new Promise((res) => setTimeout(res, 250));
  }
  if (!r) throw new Error(`${engine}: no result`);
  console.log(`== ${engine}: ${containers} containers × ${rate} lines/s for ${seconds} s`);
  console.log(`lines sent:                        ${r.linesSent} in ${r.batches} batches over ${r.seconds.toFixed(1)} s`);
  console.log(`longest main-thread stall:         ${r.maxStallMs.toFixed(0)} ms; stalls over 50 ms: ${r.stallsOver50}`);
  console.log(`  past the first 2 s (mounting):   ${r.maxStallSteadyMs.toFixed(0)} ms; over 50 ms: ${r.stallsOver50Steady}`);
  if (r.longTasks !== null) console.log(`long tasks (over 50 ms):           ${r.longTasks}; longest ${r.longestTaskMs.toFixed(0)} ms`);
  console.log(`rows in the DOM at the end:        ${r.rowsInDom} (${r.droppedNote.trim()})`);
  if (r.heap.length) console.log(`JS heap (MB) by second:            ${r.heap.map((h) => `${h.at.toFixed(0)}s ${h.mb.toFixed(0)}`).join(', ')}`);
  console.log(`page process RSS (MB) by second:   ${mem.map((m) => `${m.at.toFixed(0)}s ${m.mb.toFixed(0)}`).join(', ')}`);
}

const call = `window.benchLogs.start(${containers}, ${rate}, ${seconds})`;

if (mode === 'window' || mode === 'both') {
  const h = join(dir, 'home');
  mkdirSync(join(h, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: h, XDG_CONFIG_HOME: join(h, 'config'), XDG_RUNTIME_DIR: join(h, 'run'), KUBECONFIG: join(dir, 'none'), NO_AT_BRIDGE: '1' };
  const drv = spawn(driverPath, [], { stdio: ['pipe', 'pipe', 'inherit'], env });
  children.push(drv);
  let buf = '';
  const queue = [];
  drv.stdout.on('data', (c) => {
    buf += c;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const l = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (!l.startsWith('external ')) queue.push(l);
    }
  });
  const next = async (ms = 60000) => {
    const e = Date.now() + ms;
    while (!queue.length && Date.now() < e) await new Promise((r) => setTimeout(r, 20));
    if (!queue.length) throw new Error('no answer from the window driver');
    return queue.shift();
  };
  const ask = async (line) => {
    drv.stdin.write(`${line}\n`);
    const l = await next();
    if (!l.startsWith('result ')) throw new Error(l);
    return JSON.parse(l.slice(7));
  };
  if ((await next(120000)) !== 'ready') throw new Error('the window did not load');
  await ask(`evalfile ${inject}`);
  const web = () => descendants(drv.pid).filter((p) => /WebKitWebProcess/.test(p.cmd)).reduce((m, p) => Math.max(m, p.rss), 0);
  await run('real window (WebKitGTK under Xvfb)', () => ask(`eval return ${call};`), () => ask('eval return window.benchLogs.result();'), web);
  drv.stdin.write('quit\n');
  await new Promise((r) => setTimeout(r, 1000));
}

if (mode === 'chromium' || mode === 'both') {
  const server = await serve(out);
  const b = await browser({ width: 1400, height: 900, extraArgs: ['--enable-precise-memory-info'] });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  await page.goto(server.url);
  await page.waitForFunction(() => !!window.benchLogs);
  const renderer = () => descendants(process.pid).filter((p) => /--type=renderer/.test(p.cmd) && !/--extension-process/.test(p.cmd)).reduce((m, p) => Math.max(m, p.rss), 0);
  await run('Chromium', () => page.evaluate(call), () => page.evaluate(() => window.benchLogs.result()), renderer);
  await b.close();
  await server.close();
}
process.exit(0);
