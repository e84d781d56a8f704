// The page's longest main-thread tasks in Chromium, from a trace: wall time and the thread's own
// CPU time. On a loaded machine the wall figures include the time the thread waited for a core;
// the CPU figure does not, so it tells what the page's code costs. TW_TASKS_CATEGORIES adds
// trace categories (e.g. disabled-by-default-cppgc,v8): the detail then names the GC phases and
// sums the main thread's time in the heap sweeper's finalizing and in V8's collections.
//
// TW_TASKS_SUM=1 also prints the main thread's time per kind of trace event over the traced work.
//
// TW_PERF=1 also counts, with perf (as root), the page process's madvise calls per thread while
// the traced work runs, and the memory they hand back. Each call flushes the TLBs of every CPU
// the process's threads ran on; on a busy virtual machine that waits for descheduled CPUs, so
// the heap sweeper's main-thread tasks grow with these calls and with the machine's load.
import { execFileSync, spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { descendants } from '../procs.mjs';

function perfCounter() {
  if (!process.env.TW_PERF) return null;
  const page = descendants(process.pid).filter((p) => /--type=renderer/.test(p.cmd) && !/--extension-process/.test(p.cmd)).sort((a, b) => b.rss - a.rss)[0];
  if (!page) return null;
  const file = join(tmpdir(), `tw-madvise-${process.pid}.data`);
  const perf = spawn('perf', ['record', '-q', '-e', 'syscalls:sys_enter_madvise', '-p', String(page.pid), '-o', file], { stdio: ['ignore', 'ignore', 'inherit'] });
  const done = new Promise((r) => {
    perf.once('exit', r);
    perf.once('error', r);
  });
  return async () => {
    perf.kill('SIGINT');
    await done;
    // Per thread: how many calls and how many MB they handed back.
    const byThread = new Map();
    let lines = [];
    try {
      lines = execFileSync('perf', ['script', '-i', file, '-F', 'comm,trace'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 28 }).split('\n');
    } catch {
      rmSync(file, { force: true });
      return 'perf gave no record';
    }
    for (const l of lines) {
      const m = /^\s*(.+?)\s+start: \S+, len_in: (0x[0-9a-f]+)/.exec(l);
      if (!m) continue;
      const t = byThread.get(m[1]) ?? { n: 0, bytes: 0 };
      t.n++;
      t.bytes += Number(m[2]);
      byThread.set(m[1], t);
    }
    rmSync(file, { force: true });
    return [...byThread].sort((a, b) => b[1].n - a[1].n).slice(0, 3).map(([k, t]) => `${k} ${t.n} madvise (${(t.bytes / 1048576).toFixed(0)} MB)`).join(', ');
  };
}

export async function taskTracer(page) {
  const cdp = await page.context().newCDPSession(page);
  return async (fn) => {
    const events = [];
    const onData = ({ value }) => events.push(...value);
    cdp.on('Tracing.dataCollected', onData);
    await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['toplevel', 'devtools.timeline', ...(process.env.TW_TASKS_CATEGORIES ?? '').split(',').filter(Boolean)] }, transferMode: 'ReportEvents' });
    const counted = perfCounter();
    const result = await fn();
    const perf = counted ? await counted() : '';
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    await done;
    cdp.off('Tracing.dataCollected', onData);
    const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const tasks = events.filter((e) => e.ph === 'X' && /RunTask/.test(e.name) && main.has(`${e.pid}:${e.tid}`));
    const top = (key) => tasks.reduce((m, e) => Math.max(m, (e[key] ?? 0) / 1000), 0);
    const over = (ms) => tasks.filter((e) => (e.tdur ?? 0) / 1000 > ms).length;
    // What the longest tasks were busy with: their inner events of over 5 ms.
    const inner = events.filter((e) => e.ph === 'X' && !/RunTask/.test(e.name) && main.has(`${e.pid}:${e.tid}`) && e.dur > 5000);
    const worst = [...tasks].sort((a, b) => (b.tdur ?? 0) - (a.tdur ?? 0)).slice(0, 4).map((t) => {
      const parts = inner.filter((e) => e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur).map((e) => `${e.name}${e.args?.data?.functionName ? ' ' + e.args.data.functionName : ''}${e.args?.data?.type ? ' ' + e.args.data.type : ''} ${(e.dur / 1000).toFixed(0)}`);
      return `${((t.tdur ?? 0) / 1000).toFixed(0)} ms CPU ${t.name} ${JSON.stringify(t.args ?? {}).slice(0, 160)} [${parts.slice(0, 6).join(', ')}]`;
    });
    const sum = (re) => events.filter((e) => e.ph === 'X' && re.test(e.name) && main.has(`${e.pid}:${e.tid}`)).reduce((m, e) => m + (e.tdur ?? e.dur ?? 0) / 1000, 0);
    const gc = { finalize: sum(/^CppGC\.SweepFinalize/), v8: sum(/^(MinorGC|MajorGC)$/) };
    // TW_TASKS_SUM=1: the main thread's time per kind of event, whole (nested events counted in each).
    if (process.env.TW_TASKS_SUM) {
      const by = new Map();
      for (const e of events) if (e.ph === 'X' && main.has(`${e.pid}:${e.tid}`)) by.set(e.name, (by.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
      console.log([...by].sort((a, b) => b[1] - a[1]).slice(0, 20).map(([k, ms]) => `  ${ms.toFixed(0).padStart(7)} ms ${k}`).join('\n'));
    }
    return { result, tasks: tasks.length, wall: top('dur'), cpu: top('tdur'), over50: over(50), over100: over(100), worst, gc, perf };
  };
}

export function taskLine(what, t) {
  return `${what}: ${t.tasks} tasks; longest ${t.wall.toFixed(0)} ms wall, ${t.cpu.toFixed(0)} ms CPU; ${t.over50} over 50 ms CPU, ${t.over100} over 100 ms CPU` +
    (process.env.TW_TASKS_CATEGORIES ? `; main thread in the sweeper's finalizing ${t.gc.finalize.toFixed(0)} ms CPU, in V8 collections ${t.gc.v8.toFixed(0)} ms` : '') +
    (t.perf ? `; page process: ${t.perf}` : '') +
    (process.env.TW_TASKS === 'detail' ? `\n    the longest: ${t.worst.join('\n    ')}` : '');
}

/** A CPU profile's own time per function (`name file:line`), in ms, longest first, idle left out. */
export function selfTimes(profile, most = 25) {
  const self = new Map();
  const dt = profile.timeDeltas;
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i + 1] ?? 0) / 1000);
  });
  return [...self].filter(([k]) => !/^\((idle|program)\)/.test(k)).sort((a, b) => b[1] - a[1]).slice(0, most);
}
