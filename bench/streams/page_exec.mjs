// Exec through the page's path against kubectl's `exec -i`, on one fake API server whose
// commands echo their input:
// - a round trip of N MiB (default 50) through `cat`: the time from the first byte written to
//   the last byte read back;
// - a keystroke's echo: one character written, the time until it came back; the median and
//   the 90th percentile of K keystrokes (default 200).
// The page's side is the Shell tab's own input and output code (shell.ts: the ordered input
// calls, several in flight; the base64 decoding that hands the terminal its bytes) over the
// page's bridge, in Chromium through the test host and in the real window (WebKitGTK under
// Xvfb, through the window test driver).
//   node page_exec.mjs FAKEAPI TESTHOST WINDOWDRIVER [chromium|window|both] [MiB] [keystrokes]
// TW_EXEC_INPUT_MAX and TW_EXEC_IN_FLIGHT set the input calls' size and how many travel at once.
// Prints figures; asserts nothing.
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { home, lines, openWindow, scratch, startHost } from '../engines.mjs';
import { browser, frontend } from '../../tests/e2e/page/harness.mjs';

const [fakePath, hostPath, driverPath] = process.argv.slice(2, 5).map((p) => resolve(p));
const mode = process.argv[5] ?? 'both';
const mib = Number(process.argv[6] ?? 50);
const keys = Number(process.argv[7] ?? 200);
const run = scratch('bench-page-exec-');
const { dir, children } = run;
const ns = 'bench-exec';
const pod = 'sh-0';

// The fake API server, steered on standard input; its exec commands echo what they read.
const kubeconfig = join(dir, 'config');
const fake = spawn(fakePath, ['--kubeconfig', kubeconfig, '--pods', '0', '--control', 'stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
children.push(fake);
const fakeLine = lines(fake);
while (!(await fakeLine(300000)).startsWith('ready'));
const kubectl = (args, input) => new Promise((res, rej) => {
  const p = spawn('kubectl', ['--kubeconfig', kubeconfig, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (c) => { out += c; });
  p.on('close', (code) => (code === 0 ? res(out) : rej(new Error(`kubectl ${args.join(' ')}: exit ${code}`))));
  p.stdin.end(input ?? '');
});
await kubectl(['apply', '--validate=false', '-f', '-'], JSON.stringify({
  apiVersion: 'v1', kind: 'List', items: [
    { apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } },
    { apiVersion: 'v1', kind: 'Pod', metadata: { name: pod, namespace: ns }, spec: { containers: [{ name: 'app', image: 'busybox' }] }, status: { phase: 'Running' } },
  ],
}));

const piece = ('x'.repeat(1023) + '\n').repeat(64); // 64 KiB of text, as a paste hands it over
const total = mib * 1048576;
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const p90 = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length * 0.9)];
const fmt = (r) => `round trip of ${mib} MiB ${(r.roundTrip / 1000).toFixed(2)} s (${(mib / (r.roundTrip / 1000)).toFixed(0)} MiB/s` +
  (r.calls ? `, input in ${r.calls} calls done at ${(r.inputDone / 1000).toFixed(2)} s, output in ${r.messages} messages; ` +
    `the page's own time: decoding ${(r.decodeMs / 1000).toFixed(2)} s, sending ${(r.callMs / 1000).toFixed(2)} s` : '') + '); ' +
  `keystroke echo median ${r.echoMedian.toFixed(2)} ms, p90 ${r.echoP90.toFixed(2)} ms`;

// ---- kubectl exec -i, over WebSocket as by default
async function viaKubectl() {
  const p = spawn('kubectl', ['--kubeconfig', kubeconfig, '-n', ns, 'exec', '-i', pod, '-c', 'app', '--', 'cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(p);
  let got = 0;
  let want = 0;
  let wake = null;
  p.stdout.on('data', (c) => {
    got += c.length;
    if (wake && got >= want) {
      const w = wake;
      wake = null;
      w();
    }
  });
  const until = (n) => new Promise((r) => {
    want = n;
    if (got >= n) r();
    else wake = r;
  });
  p.stdin.write('ready\n');
  await until(6);
  const echo = [];
  for (let i = 0; i < keys; i++) {
    const t0 = performance.now();
    p.stdin.write('k');
    await until(got + 1);
    echo.push(performance.now() - t0);
  }
  const t0 = performance.now();
  const target = got + total;
  const writeAll = async () => {
    for (let sent = 0; sent < total; sent += piece.length) {
      if (!p.stdin.write(piece)) await new Promise((r) => p.stdin.once('drain', r));
    }
  };
  await Promise.all([writeAll(), until(target)]);
  const roundTrip = performance.now() - t0;
  p.stdin.end();
  await new Promise((r) => p.on('close', r));
  return { roundTrip, echoMedian: median(echo), echoP90: p90(echo) };
}

// ---- the page's side: shell.ts built as one script, and the run that uses it
const require = createRequire(join(frontend, 'package.json'));
const { build } = await import(require.resolve('vite'));
const out = join(dir, 'shell-dist');
await build({
  configFile: false, root: frontend, logLevel: 'error',
  build: { minify: false, outDir: out, emptyOutDir: true, lib: { entry: join(frontend, 'src/features/streams/shell.ts'), formats: ['iife'], name: 'shellBench', fileName: () => 'shell.js' } },
});
const shellJs = readFileSync(join(out, 'shell.js'), 'utf8');

// Starts the run in the page; its figures land in window.__execBench.
const pageRun = `
  const B = globalThis.tarnwickBridge;
  const { orderedInput, outputBytes, sessionId } = globalThis.shellBench;
  const [cluster, ns, pod, total, keys] = ARGS;
  const r = (window.__execBench = { done: false });
  const piece = PIECE;
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const p90 = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length * 0.9)];
  (async () => {
    try {
      const session = sessionId();
      let got = 0, want = 0, wake = null, messages = 0;
      const out = B.channel((b64) => {
        messages++;
        const d0 = performance.now();
        got += outputBytes(String(b64)).length;
        r.decodeMs = (r.decodeMs ?? 0) + performance.now() - d0;
        if (wake && got >= want) { const w = wake; wake = null; w(); }
      });
      const until = (n) => new Promise((res) => { want = n; if (got >= n) res(); else wake = res; });
      const ended = B.call('Kube.Exec', cluster, ns, pod, 'app', ['cat'], session, out);
      ended.catch((e) => { r.error = B.errorText(e); });
      for (let i = 0; ; i++) {
        try { await B.call('Kube.ExecResize', session, 80, 24); break; } catch (e) {
          if (i > 500) throw e;
          await new Promise((res) => setTimeout(res, 10));
        }
      }
      let calls = 0, lastCall = 0;
      const input = orderedInput((t) => {
        calls++;
        const c0 = performance.now();
        const p = B.call('Kube.ExecInput', session, t).finally(() => { lastCall = performance.now(); });
        r.callMs = (r.callMs ?? 0) + performance.now() - c0;
        return p;
      }, MAX || undefined, FLIGHT || undefined);
      input('ready\\n');
      await until(6);
      const echo = [];
      for (let i = 0; i < keys; i++) {
        const t0 = performance.now();
        input('k');
        await until(got + 1);
        echo.push(performance.now() - t0);
      }
      const t0 = performance.now();
      const target = got + total;
      const calls0 = calls, messages0 = messages;
      for (let sent = 0; sent < total; sent += piece.length) input(piece);
      await until(target);
      r.roundTrip = performance.now() - t0;
      r.inputDone = lastCall - t0;
      r.calls = calls - calls0;
      r.messages = messages - messages0;
      r.echoMedian = median(echo);
      r.echoP90 = p90(echo);
      out.close();
    } catch (e) {
      r.error = B.errorText(e);
    }
    r.done = true;
  })();
  return 1;`;
const script = (cluster) => `${shellJs}\n;globalThis.shellBench = shellBench;\n` +
  pageRun.replaceAll('MAX', String(Number(process.env.TW_EXEC_INPUT_MAX ?? 0))).replaceAll('FLIGHT', String(Number(process.env.TW_EXEC_IN_FLIGHT ?? 0))).replace('ARGS', JSON.stringify([cluster, ns, pod, total, keys])).replace('PIECE', JSON.stringify(piece));

const clusterOf = (list) => {
  const c = (list?.clusters ?? list ?? []).find((x) => x.server?.startsWith('https://127.0.0.1'));
  if (!c) throw new Error(`no cluster of the fake server in ${JSON.stringify(list)}`);
  return c.id;
};

async function viaChromium() {
  const url = await startHost(hostPath, home(run, kubeconfig, 'chromium'), run);
  const b = await browser();
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  await page.goto(url);
  await page.waitForFunction(() => globalThis.tarnwickBridge?.hasRuntime(), undefined, { timeout: 60000 });
  const cluster = clusterOf(await page.evaluate(() => globalThis.tarnwickBridge.call('Clusters.List')));
  await page.evaluate(`(() => { ${script(cluster)} })()`);
  await page.waitForFunction(() => window.__execBench.done, undefined, { timeout: 600000, polling: 100 });
  const r = await page.evaluate(() => window.__execBench);
  await b.close();
  if (r.error) throw new Error(r.error);
  return r;
}

async function viaWindow() {
  const w = await openWindow(driverPath, home(run, kubeconfig, 'window'), run);
  const cluster = clusterOf(await w.evalFn("return globalThis.tarnwickBridge.call('Clusters.List');"));
  const file = join(dir, 'exec-run.js');
  writeFileSync(file, script(cluster));
  await w.ask(`evalfile ${file}`);
  for (;;) {
    const r = await w.evalFn('return window.__execBench;');
    if (r.done) {
      await w.close();
      if (r.error) throw new Error(r.error);
      return r;
    }
    await new Promise((res) => setTimeout(res, 200));
  }
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`machine load before: ${load()}`);
const k = await viaKubectl();
console.log(`kubectl exec -i: ${fmt(k)}`);
for (const [name, fn] of [['chromium', viaChromium], ['window', viaWindow]]) {
  if (mode !== 'both' && mode !== name) continue;
  try {
    const r = await fn();
    console.log(`${name === 'chromium' ? 'Chromium through the test host' : 'the window'}: ${fmt(r)}; ` +
      `round trip ${(r.roundTrip / k.roundTrip).toFixed(2)}× kubectl's`);
  } catch (e) {
    console.log(`${name}: failed: ${e.message}`);
  }
}
console.log(`machine load after: ${load()}`);
process.exit(0);
