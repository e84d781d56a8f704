// The Logs tab of a workload of 40 containers at 500 lines/s each for 30 s, in the real window
// (WebKitGTK under Xvfb, through the window test driver) and in Chromium. The lines come from a
// generator in the page in place of the back end, through the page's own bridge, in 50 ms
// batches, each one a new text.
// Prints, for each engine: the longest main-thread stall and the number over 50 ms, long tasks
// where the engine reports them, the JS heap (Chromium) and the page process's resident memory
// over the run (flat once the 50,000-line bound is reached, after 2.5 s at this rate).
//   node bench.mjs DRIVER [window|chromium|both][:parsed|:drop|:keep|:packed] [containers] [rate] [seconds] [filter]
// With :parsed the tab gets each batch parsed whole by the bridge instead of as its text.
// With :drop the same batches go to a page that drops each one once parsed, with :keep to one that
// only keeps the newest 50,000 parsed lines in a plain ring: the floor under the tab's figures.
// :packed drops them too, each batch sent as one object with its lines in one text.
// TW_GC=1 (window) has JSC log its collections (JSC_logGC) and prints every collection of the run
// and those that fell in each stall over 50 ms.
// TW_LOGS_PERF=run (window) samples all the page process's threads for the whole run and prints,
// for each stall over 50 ms past the first 2 s, what the main thread and the others ran in it and
// the memory handed back to the system meanwhile (madvise, munmap), and that memory per 0.5 s.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { descendants } from '../procs.mjs';
import { home, openWindow } from '../engines.mjs';
import { collections, printCollections } from '../jsc_gc.mjs';
import { browser, frontend, serve } from '../../tests/e2e/page/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const driverPath = resolve(process.argv[2]);
const [mode, sink = 'tab'] = (process.argv[3] ?? 'both').split(':');
const [containers = 40, rate = 500, seconds = 30] = process.argv.slice(4, 7).map(Number);
// A text typed into the filter box at the start (most lines match "level=info").
const filter = process.argv[7] ?? '';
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
  build: { minify: !process.env.TW_TRACE, outDir: out, emptyOutDir: true, lib: { entry: join(here, 'page', 'main.tsx'), formats: ['iife'], name: 'logsBench', fileName: () => 'bench.js', cssFileName: 'bench' } },
});
const js = readFileSync(join(out, 'bench.js'), 'utf8');
const css = readdirSync(out).filter((f) => f.endsWith('.css')).map((f) => readFileSync(join(out, f), 'utf8')).join('\n');
const inject = join(dir, 'inject.js');
// TW_LOGS_CSS: rules added after the page's own (to try a change of style without a build).
writeFileSync(inject, `{ const s = document.createElement('style'); s.textContent = ${JSON.stringify(`${css}\n${process.env.TW_LOGS_CSS ?? ''}`)}; document.head.appendChild(s); }\n${js}\nreturn 1;`);
writeFileSync(join(out, 'index.html'), '<!doctype html><html><head><meta charset="UTF-8"><link rel="stylesheet" href="bench.css"></head><body><script src="bench.js"></script></body></html>');
for (const f of readdirSync(out)) if (f.endsWith('.css') && f !== 'bench.css') writeFileSync(join(out, 'bench.css'), readFileSync(join(out, f)));


// The CPU time (ms) the page process's main thread has used: unlike the page's own clock, it
// hardly moves with the load from other programs.
function mainCpu(pid) {
  if (!pid) return NaN;
  try {
    return Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
  } catch {
    return NaN;
  }
}

// TW_LOGS_PERF=1 (window): the page process's main thread sampled by perf on its CPU clock for the
// first 2 s, so that each task of the first second also shows the CPU time the thread spent in
// it, which moves less with the load from other programs than its wall time, and its page faults
// (fresh memory touched), which do not move with it at all.
async function sampleCpu(tid) {
  // TW_LOGS_PERF=FILE.data keeps the samples there, with call graphs, for `perf report --time`.
  const keep = process.env.TW_LOGS_PERF.endsWith('.data');
  const data = keep ? resolve(process.env.TW_LOGS_PERF) : join(dir, 'cpu.perf');
  // TW_LOGS_PERF=run: the whole run and every thread, what each ran in the later stalls, with the
  // memory the threads hand back to the system (madvise, munmap) and every 8th page fault.
  const target = wholeRun
    ? ['-e', 'cpu-clock/freq=2000/', '-e', `page-faults/period=${faultPeriod}/`, '-e', 'syscalls:sys_enter_madvise', '-e', 'syscalls:sys_enter_munmap', '-p', String(tid)]
    : ['-e', 'cpu-clock/freq=4000/', '-e', 'page-faults/period=1/', '-t', String(tid)];
  const p = spawn('perf', ['record', '-q', ...(keep ? ['--call-graph', 'dwarf,32768'] : []), ...target, '-k', 'CLOCK_MONOTONIC', '-o', data], { stdio: 'ignore' });
  children.push(p);
  // Without perf on the machine the figures are only left out.
  const ended = new Promise((r) => {
    p.once('exit', r);
    p.once('error', r);
  });
  await new Promise((r) => setTimeout(r, 500));
  return {
    stop: () => p.kill('SIGINT'),
    async cpuIn(t0Epoch) {
      p.kill('SIGINT');
      await ended;
      const out = await new Promise((res) => {
        const s = spawn('perf', ['script', '-i', data, '-F', 'comm,tid,time,event,ip,sym,dso,trace'], { stdio: ['ignore', 'pipe', 'ignore'] });
        let t = '';
        s.stdout.on('data', (c) => (t += c));
        s.once('exit', () => res(t));
      });
      // Sample times in ms on the monotonic clock, and where the page's run began on it.
      const samples = out.split('\n').map((l) => {
        const sc = /^\s*(.*?)\s+(\d+)\s+([\d.]+):\s+syscalls:sys_enter_(\w+):\s+(.*)$/.exec(l);
        if (sc) return { thread: sc[1], tid: Number(sc[2]), at: parseFloat(sc[3]) * 1000, call: sc[4], bytes: parseInt(/len(?:_in)?: (0x[0-9a-f]+)/.exec(sc[5])?.[1] ?? '0', 16) };
        const m = /^\s*(.*?)\s+(\d+)\s+([\d.]+):\s+(?:\d+\s+)?(\S+):\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$/.exec(l);
        return m ? { thread: m[1], tid: Number(m[2]), at: parseFloat(m[3]) * 1000, fault: m[4].startsWith('page-faults'), fn: `${m[5]} (${m[6].split('/').pop()})` } : null;
      }).filter(Boolean);
      const t0 = t0Epoch - (Date.now() - Number(process.hrtime.bigint()) / 1e6);
      const period = 1000 / (wholeRun ? 2000 : 4000);
      const when = (x, from, ms) => x.at >= t0 + from && x.at < t0 + from + ms;
      const within = (from, ms, fault = false, main = true) => samples.filter((x) => !x.call && x.fault === fault && (x.tid === tid) === main && when(x, from, ms));
      const cpu = (from, ms) => within(from, ms).length * period;
      cpu.monotonic = (from, ms) => `${((t0 + from) / 1000).toFixed(6)},${((t0 + from + ms) / 1000).toFixed(6)}`;
      // Page faults: each first touch of fresh memory (4 KB), whatever the load.
      cpu.faults = (from, ms, main = true) => within(from, ms, true, main).length * (wholeRun ? faultPeriod : 1);
      // The memory handed back in a span, by thread and call: "thread: call N× MB".
      cpu.handedBack = (from, ms) => {
        const by = new Map();
        for (const x of samples) {
          if (!x.call || !when(x, from, ms)) continue;
          const k = `${x.tid === tid ? 'main' : `${x.thread} ${x.tid}`}: ${x.call}`;
          const e = by.get(k) ?? { n: 0, bytes: 0 };
          e.n++;
          e.bytes += x.bytes;
          by.set(k, e);
        }
        return [...by].map(([k, e]) => `${k} ${e.n}× ${(e.bytes / 1e6).toFixed(1)} MB`).join(', ') || 'none';
      };
      cpu.handedBackMB = (from, ms) => samples.reduce((a, x) => (x.call && when(x, from, ms) ? a + x.bytes : a), 0) / 1e6;
      // What the thread ran in a task, or where it faulted, by function (the largest first, in CPU
      // ms or faults).
      cpu.top = (from, ms, fault = false, n = 8, main = true) => {
        const by = new Map();
        for (const x of within(from, ms, fault, main)) by.set(main ? x.fn : `${x.thread}: ${x.fn}`, (by.get(main ? x.fn : `${x.thread}: ${x.fn}`) ?? 0) + (fault ? 1 : period));
        return [...by].sort((a, b) => b[1] - a[1]).slice(0, n).map(([f, c]) => `${f} ${fault ? c : c.toFixed(1)}`).join(', ');
      };
      return cpu;
    },
  };
}

const wholeRun = process.env.TW_LOGS_PERF === 'run';
const faultPeriod = 8;

async function run(engine, prepare, start, poll, rss, pid, gcs = null) {
  const wait = await prepare();
  await new Promise((r) => setTimeout(r, Math.max(1000, Number(wait) || 0)));
  const cpuOf = pid();
  const c0 = mainCpu(cpuOf);
  // TW_LOGS_CLOCK=1: when the run starts on the monotonic clock, to find it in a `perf record -k
  // CLOCK_MONOTONIC` of the page process.
  if (process.env.TW_LOGS_CLOCK) console.log(`run starts at monotonic ${(Number(process.hrtime.bigint()) / 1e9).toFixed(3)} s`);
  const sampler = process.env.TW_LOGS_PERF && cpuOf ? await sampleCpu(cpuOf) : null;
  await start();
  const t0 = Date.now();
  let cpu2 = null;
  const mem = [];
  let r = null;
  const end = t0 + (seconds + 120) * 1000;
  let next = 0;
  while (!r && Date.now() < end) {
    const at = (Date.now() - t0) / 1000;
    if (at >= next) {
      mem.push({ at, mb: rss() / 1e6 });
      next += 0.5;
    }
    if (cpu2 === null && Date.now() - t0 >= 2000) {
      cpu2 = mainCpu(cpuOf) - c0;
      if (!wholeRun) sampler?.stop();
    }
    r = await poll();
    if (!r) await new Promise((res) => setTimeout(res, 250));
  }
  if (!r) throw new Error(`${engine}: no result`);
  const to = { tab: '', parsed: ', each batch parsed whole by the bridge', drop: ', floor: each batch dropped once parsed', keep: ', floor: the newest 50,000 parsed lines kept in a ring', packed: ', floor: each batch, its lines as one text, dropped once parsed' }[sink];
  console.log(`== ${engine}: ${containers} containers × ${rate} lines/s for ${seconds} s${filter ? `, filtered by "${filter}"` : ''}${to}${before !== 'none' ? `, after ${before.startsWith('tab') ? `a first Logs tab (closed ${before.split(':')[1] ?? 1000} ms before)` : 'a small scroller'}` : ''}`);
  console.log(`lines sent:                        ${r.linesSent} in ${r.batches} batches over ${r.seconds.toFixed(1)} s`);
  console.log(`longest main-thread stall:         ${r.maxStallMs.toFixed(0)} ms; stalls over 50 ms: ${r.stallsOver50}`);
  console.log(`  past the first 2 s (mounting):   ${r.maxStallSteadyMs.toFixed(0)} ms; over 50 ms: ${r.stallsOver50Steady}`);
  if (r.longTasks !== null) console.log(`long tasks (over 50 ms):           ${r.longTasks}; longest ${r.longestTaskMs.toFixed(0)} ms`);
  console.log(`stalls over 50 ms (at s: ms):       ${r.longStalls.map((x) => `${x.at.toFixed(1)}: ${x.ms.toFixed(0)}`).join(', ') || 'none'}`);
  console.log(`mount (render call to first commit): ${r.mountMs.toFixed(1)} ms`);
  if (Number.isFinite(cpu2)) console.log(`page main thread CPU, first 2 s:    ${cpu2.toFixed(0)} ms`);
  console.log('the page\'s own tasks of 1 ms or more (count, mean / p99 / longest ms):');
  for (const t of r.tasks) console.log(`  ${`${t.kind}, ${t.phase}`.padEnd(40)} ${String(t.n).padStart(5)}  ${t.mean.toFixed(1)} / ${t.p99.toFixed(1)} / ${t.max.toFixed(1)}`);
  for (const m of r.marks) console.log(`  ${m.name.padEnd(40)} ${String(m.n).padStart(5)}  ${m.mean.toFixed(1)} / ${m.p99.toFixed(1)} / ${m.max.toFixed(1)}`);
  const cpuIn = sampler ? await sampler.cpuIn(r.t0Epoch) : null;
  const cpuNote = (x) => (cpuIn ? ` (CPU ${cpuIn(x.at, x.ms).toFixed(0)}, ${cpuIn.faults(x.at, x.ms)} faults)` : '');
  console.log(`first second (at s: ms kind):      ${r.firstTasks.map((x) => `${(x.at / 1000).toFixed(2)}: ${x.ms.toFixed(0)}${cpuNote(x)} ${x.kind}${x.note ? ` [${x.note}]` : ''}`).join('\n  ')}`);
  if (cpuIn) console.log(`page main thread, first 2 s (perf):  CPU ${cpuIn(0, 2000).toFixed(0)} ms, ${cpuIn.faults(0, 2000)} page faults`);
  if (cpuIn) {
    for (const x of r.firstTasks) {
      if (cpuIn(x.at, x.ms) < 30) continue;
      console.log(`  CPU at ${(x.at / 1000).toFixed(2)} s (perf --time ${cpuIn.monotonic(x.at, x.ms)}) by function (ms): ${cpuIn.top(x.at, x.ms)}`);
      console.log(`    page faults by function: ${cpuIn.top(x.at, x.ms, true)}`);
    }
  }
  if (cpuIn && wholeRun) {
    for (const x of r.longStalls.filter((x) => x.at >= 2)) {
      const at = x.at * 1000, ms = x.ms + 5;
      console.log(`  stall at ${x.at.toFixed(2)} s, ${x.ms.toFixed(0)} ms: main thread CPU ${cpuIn(at, ms).toFixed(0)} ms: ${cpuIn.top(at, ms)}`);
      console.log(`    page faults: main ${cpuIn.faults(at, ms)}, others ${cpuIn.faults(at, ms, false)}; handed back: ${cpuIn.handedBack(at, ms)}`);
      console.log(`    other threads: ${cpuIn.top(at, ms, false, 8, false)}`);
    }
    const per = [];
    for (let t = 0; t < r.seconds; t += 0.5) per.push([t, cpuIn.handedBackMB(t * 1000, 500), cpuIn.faults(t * 1000, 500)]);
    console.log(`memory handed back (madvise + munmap), every 0.5 s over 5 MB (at s: MB, main thread faults): ${per.filter((x) => x[1] >= 5).map(([t, m, f]) => `${t.toFixed(1)}: ${m.toFixed(0)}, ${f}`).join('; ') || 'none'}`);
    console.log(`main thread page faults per 0.5 s, mean / max: ${(per.reduce((a, x) => a + x[2], 0) / per.length).toFixed(0)} / ${Math.max(...per.map((x) => x[2]))}`);
  }
  if (gcs) {
    printCollections({ origin: r.t0Epoch, from: 0, to: r.seconds * 1000, explain: r.longStalls.map((x) => [x.at, x.ms]) }, gcs, 'the run', { every: true });
  }
  console.log(`longest tasks (at s: ms kind):     ${r.longestTasks.map((x) => `${(x.at / 1000).toFixed(1)}: ${x.ms.toFixed(0)} ${x.kind}`).join(', ')}`);
  console.log(`rows in the DOM at the end:        ${r.rowsInDom} (${r.droppedNote.trim()})`);
  if (r.heap.length) console.log(`JS heap (MB) by second:            ${r.heap.map((h) => `${h.at.toFixed(0)}s ${h.mb.toFixed(0)}`).join(', ')}`);
  console.log(`page process RSS (MB) by second:   ${mem.filter((_, i) => i % 5 === 0).map((m) => `${m.at.toFixed(0)}s ${m.mb.toFixed(0)}`).join(', ')}`);
  // Flat means the peaks stop rising once the bound is reached: the highest sample of each 10 s.
  const peaks = [];
  for (const m of mem) peaks[Math.floor(m.at / 10)] = Math.max(peaks[Math.floor(m.at / 10)] ?? 0, m.mb);
  console.log(`page process RSS peak per 10 s (MB): ${peaks.map((p, i) => `${i * 10}-${i * 10 + 10}s ${(p ?? 0).toFixed(0)}`).join(', ')}`);
}

// The renderer's main-thread tasks over 30 ms, each with the time of what ran inside it by name
// (self time: a child's time is not counted again in its parent).
function longTasks(events, profile) {
  // The profile's samples, each with its time and the function and source line it was in.
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const samples = [];
  let at = profile.startTime;
  for (let i = 0; i < profile.samples.length; i++) {
    at += profile.timeDeltas[i];
    const f = nodes.get(profile.samples[i]).callFrame;
    samples.push({ at, fn: `${f.functionName || '(anonymous)'}:${f.lineNumber + 1}:${f.columnNumber + 1}` });
  }
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const ev = events.filter((e) => e.ph === 'X' && e.dur !== undefined && (!main || (e.pid === main.pid && e.tid === main.tid))).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const t0 = ev.find((e) => e.name === 'RunTask')?.ts ?? 0;
  const tasks = ev.filter((e) => e.name === 'RunTask' && e.dur > 30000);
  console.log(`tasks over 30 ms in the trace: ${tasks.length}`);
  for (const t of tasks) {
    const inside = ev.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    // Sorted by start, longest first, so a stack of the open events finds each one's parent.
    const self = new Map();
    const stack = [];
    const own = new Map();
    for (const e of inside) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
      const parent = stack[stack.length - 1];
      if (parent) own.set(parent, (own.get(parent) ?? parent.dur) - e.dur);
      own.set(e, own.get(e) ?? e.dur);
      stack.push(e);
    }
    for (const [e, d] of own) self.set(e.name, (self.get(e.name) ?? 0) + Math.max(0, d));
    const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([n, d]) => `${n} ${(d / 1000).toFixed(1)}`).join(', ');
    console.log(`  at ${((t.ts - t0) / 1e6).toFixed(2)} s: ${(t.dur / 1000).toFixed(0)} ms: ${top}`);
    const fns = new Map();
    for (const x of samples) if (x.at >= t.ts && x.at <= t.ts + t.dur) fns.set(x.fn, (fns.get(x.fn) ?? 0) + 1);
    const n = [...fns.values()].reduce((a, b) => a + b, 0) || 1;
    console.log(`    samples: ${[...fns].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([f, c]) => `${f} ${((100 * c) / n).toFixed(0)}%`).join(', ')}`);
  }
}

// TW_LOGS_BEFORE=scroller|tab[:MS]: before the tab mounts, a small scroller of the same kind,
// scrolled once and left on screen, or a first Logs tab that became a scroller and was closed (MS ms
// before the run; 1,000 by default).
const before = process.env.TW_LOGS_BEFORE ?? 'none';
const prepare = `window.benchLogs.prepare(${JSON.stringify(before)})`;
const call = `window.benchLogs.start(${containers}, ${rate}, ${seconds}, ${JSON.stringify(filter)}, ${JSON.stringify(sink)})`;

if (mode === 'window' || mode === 'both') {
  const gc = process.env.TW_GC ? collections() : null;
  const env = home({ dir }, join(dir, 'none'), 'home');
  if (gc) env.JSC_logGC = 'true';
  const w = await openWindow(driverPath, env, { children }, gc?.onLine);
  await w.ask(`evalfile ${inject}`);
  await run('real window (WebKitGTK under Xvfb)', () => w.evalFn(`return ${prepare};`), () => w.evalFn(`return ${call};`), () => w.evalFn('return window.benchLogs.result();'), w.memory, w.webPid, gc?.gcs);
  await w.close();
}

if (mode === 'chromium' || mode === 'both') {
  const server = await serve(out);
  const b = await browser({ width: 1400, height: 900, extraArgs: ['--enable-precise-memory-info'] });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  await page.goto(server.url);
  await page.waitForFunction(() => !!window.benchLogs);
  const renderers = () => descendants(process.pid).filter((p) => /--type=renderer/.test(p.cmd) && !/--extension-process/.test(p.cmd));
  const renderer = () => renderers().reduce((m, p) => Math.max(m, p.rss), 0);
  // TW_TRACE=1: a trace of the run, and what each task over 30 ms spent its time on.
  const cdp = process.env.TW_TRACE ? await page.context().newCDPSession(page) : null;
  const events = [];
  if (cdp) {
    cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,v8,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  // No CPU time here: which renderer is the page's is not told apart surely enough.
  await run('Chromium', () => page.evaluate(prepare), () => page.evaluate(call), () => page.evaluate(() => window.benchLogs.result()), renderer, () => 0);
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    const ended = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    await ended;
    longTasks(events, profile);
  }
  await b.close();
  await server.close();
}
process.exit(0);
