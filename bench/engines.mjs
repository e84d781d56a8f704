// What the page benchmarks share: a scratch folder whose children end with the run, the
// fake API server's start, the stall meter, and the two engines — the real window (the
// window test driver) and Chromium through the test host.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { descendants, webProcess } from './procs.mjs';

export function scratch(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const children = [];
  process.on('exit', () => {
    for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  });
  return { dir, children };
}

// Answers of a child that prints one line per command.
export function lines(proc) {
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

// The benchmark's fake API server, writing its kubeconfig into the scratch folder.
export async function startFake(fakePath, args, { dir, children }) {
  const kubeconfig = join(dir, 'config');
  const fake = spawn(fakePath, [kubeconfig, ...args.map(String)], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(fake);
  const next = lines(fake);
  if ((await next(300000)) !== 'ready') throw new Error('the fake API server did not start');
  return { fake, next, kubeconfig };
}

// A 5 ms timer chain in the page: the gaps past 5 ms are the main thread's stalls. A gap counts
// in a span when it ends after the span's start: the task that begins a span (a click run from a
// script) started after the last tick, before the span.
export const probe = `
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
  b.maxStall = (from, to) => b.stalls.reduce((m, [t, d]) => (t + d + 5 > from && t <= to && d > m ? d : m), 0);
  b.painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))));
  return 1;`;

// A home of its own for each engine, so the two never share settings.
export function home({ dir }, kubeconfig, name) {
  const h = join(dir, name);
  mkdirSync(join(h, 'run'), { recursive: true, mode: 0o700 });
  return { ...process.env, HOME: h, XDG_CONFIG_HOME: join(h, 'config'), XDG_RUNTIME_DIR: join(h, 'run'), KUBECONFIG: kubeconfig, NO_AT_BRIDGE: '1' };
}

// The product's window through the driver: runs page scripts and reads the web process's memory.
// onErr, when given, gets each line the window's processes write to stderr with the time it
// came (epoch ms, as the page's performance.timeOrigin + now()); the lines still go to stderr.
export async function openWindow(driverPath, env, { children }, onErr = null) {
  const drv = spawn(driverPath, [], { stdio: ['pipe', 'pipe', onErr ? 'pipe' : 'inherit'], env });
  children.push(drv);
  if (onErr) {
    let buf = '';
    drv.stderr.on('data', (c) => {
      const t = performance.timeOrigin + performance.now();
      process.stderr.write(c);
      buf += c.toString();
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        onErr(buf.slice(0, i), t);
        buf = buf.slice(i + 1);
      }
    });
  }
  const next = lines(drv);
  if ((await next(120000)) !== 'ready') throw new Error('the window did not load');
  // One driver command (eval, evalfile, …) and its result.
  const ask = async (line) => {
    drv.stdin.write(line + '\n');
    const l = await next(60000);
    if (!l.startsWith('result ')) throw new Error(l);
    return JSON.parse(l.slice(7));
  };
  const evalFn = (body) => ask('eval ' + body.replace(/\n/g, ' '));
  const memory = () => webProcess(drv.pid)?.rss ?? 0;
  const close = async () => {
    drv.stdin.write('quit\n');
    await new Promise((r) => setTimeout(r, 1000));
  };
  return { ask, evalFn, memory, close, webPid: () => webProcess(drv.pid)?.pid ?? 0 };
}

// The test host serving the page to Chromium: its address once it listens.
export async function startHost(hostPath, env, { dir, children }) {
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
  return url;
}

// The largest of Chromium's page processes (this process's descendants).
export const rendererMemory = () =>
  descendants(process.pid).filter((p) => /--type=renderer/.test(p.cmd) && !/--extension-process/.test(p.cmd)).reduce((m, p) => Math.max(m, p.rss), 0);
