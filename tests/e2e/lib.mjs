// Shared pieces of the browser and window tests: a test host process, Debian's
// chromium through playwright-core, bounded waits.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = join(here, '..', '..');
const require = createRequire(join(root, 'frontend', 'package.json'));
export const { chromium } = require('playwright-core');

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function removeDir(d) {
  try {
    rmSync(d, { recursive: true, force: true });
  } catch {}
}

// Resolves with the first line matching re from the stream, or rejects after ms.
export function waitLine(proc, stream, re, ms, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}; output so far:\n${buf}`)), ms);
    const on = (chunk) => {
      buf += chunk.toString();
      const m = buf.match(re);
      if (m) {
        clearTimeout(t);
        proc[stream].off('data', on);
        resolve(m);
      }
    };
    proc[stream].on('data', on);
    proc.once('exit', (code) => {
      clearTimeout(t);
      reject(new Error(`${what}: the process ended (code ${code}) first; output:\n${buf}`));
    });
  });
}

export function exited(proc, ms) {
  return new Promise((resolve, reject) => {
    if (proc.exitCode !== null) return resolve(proc.exitCode);
    const t = setTimeout(() => reject(new Error('timed out waiting for the process to end')), ms);
    proc.once('exit', (code) => {
      clearTimeout(t);
      resolve(code);
    });
  });
}

export async function startHost(hostPath, extraArgs = []) {
  const data = tempDir('tw-e2e-data-');
  const run = tempDir('tw-e2e-run-');
  const proc = spawn(hostPath, ['--data', join(data, 'Tarnwick'), '--run', join(run, 'r'), ...extraArgs], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
  });
  let stderr = '';
  proc.stderr.on('data', (c) => (stderr += c.toString()));
  const m = await waitLine(proc, 'stdout', /listening (\S+)/, 30000, 'the test host');
  return {
    url: m[1],
    proc,
    stderr: () => stderr,
    async stop() {
      proc.stdin.end();
      try {
        await exited(proc, 10000);
      } catch {
        proc.kill('SIGKILL');
      }
      removeDir(data);
      removeDir(run);
    },
  };
}

export async function launchBrowser() {
  const profile = tempDir('tw-e2e-chromium-');
  // A fresh profile every run (playwright passes it as --user-data-dir).
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: 60000,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      removeDir(profile);
    },
  };
}

let failures = 0;
export async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}
export function failed() {
  return failures;
}

export function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}
// JSON text with object keys sorted, for comparing values whose key order is not theirs
// to keep (objects handed back through the web view's own conversion).
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object')
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  return JSON.stringify(v);
}
export function sameValue(a, b, msg) {
  const ja = canonical(a), jb = canonical(b);
  if (ja !== jb) throw new Error(`${msg}: got ${ja}, want ${jb}`);
}
export function equal(a, b, msg) {
  const ja = JSON.stringify(a), jb = JSON.stringify(b);
  if (ja !== jb) throw new Error(`${msg}: got ${ja}, want ${jb}`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it gives something truthy; a safety net of ms, named in the error.
export async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The window test driver: its answers a line each ("external …" lines are the shell's own
// records, kept apart), page scripts run by eval, and screenshots.
export function startDriver(driverPath, env, children) {
  const proc = spawn(driverPath, [], { stdio: ['pipe', 'pipe', 'pipe'], env });
  children.push(proc);
  let out = '';
  let err = '';
  const lines = [];
  proc.stdout.on('data', (c) => {
    out += c.toString();
    let i;
    while ((i = out.indexOf('\n')) >= 0) {
      lines.push(out.slice(0, i));
      out = out.slice(i + 1);
    }
  });
  proc.stderr.on('data', (c) => (err += c.toString()));
  const next = (ms) => until(() => { const i = lines.findIndex((l) => !l.startsWith('external ')); return i >= 0 ? lines.splice(i, 1)[0] : null; }, ms, `the driver; stderr:\n${err.slice(-3000)}`);
  return {
    proc,
    ready: () => next(90000),
    stderr: () => err,
    async eval(body) {
      // One command a line: a script's line breaks would end it early.
      proc.stdin.write('eval ' + body.replace(/\n/g, ' ') + '\n');
      const line = await next(90000);
      if (!line.startsWith('result ')) throw new Error(`eval failed: ${line}`);
      return JSON.parse(line.slice(7));
    },
    async snapshot(path) {
      proc.stdin.write(`snapshot ${path}\n`);
      return next(90000);
    },
  };
}
