// Shared pieces of the page's browser tests: building the page, a loopback static server,
// Debian's chromium through playwright-core, and a scripted bridge installed before the app.
import { mkdtempSync, readFileSync, existsSync, statSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { failed } from '../lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../../..');
export const frontend = join(root, 'frontend');
const require = createRequire(join(frontend, 'package.json'));
const { chromium } = require('playwright-core');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.json': 'application/json' };

/** Serves a folder on 127.0.0.1 at a free port. */
export async function serve(dir) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

async function vite() {
  return import(require.resolve('vite'));
}

/** The product page: the build's own dist when given, else a fresh build. */
export async function pageDist() {
  const given = process.env.PAGE_DIST;
  if (given && existsSync(join(given, 'index.html'))) return given;
  const out = mkdtempSync(join(tmpdir(), 'page-dist-'));
  const { build } = await vite();
  await build({ root: frontend, logLevel: 'error', build: { outDir: out, emptyOutDir: true } });
  return out;
}

/** The test kit: the page's components mounted one by one, never part of the product. */
export async function kitDist(name = 'kit') {
  const out = mkdtempSync(join(tmpdir(), 'page-kit-'));
  const { build } = await vite();
  const nm = join(frontend, 'node_modules');
  await build({
    configFile: false,
    root: join(here, name),
    base: './',
    logLevel: 'error',
    resolve: { alias: [{ find: /^(react|react-dom|zustand|marked|dompurify|lucide-react)(\/.*)?$/, replacement: `${nm}/$1$2` }] },
    build: { outDir: out, emptyOutDir: true, modulePreload: false },
  });
  return out;
}

const flags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

/** Debian's chromium, headless, with a fresh profile; `scheme` sets the preferred colour scheme. */
export async function browser({ width = 1360, height = 860, scheme = 'light', extraArgs = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'page-profile-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...flags, ...extraArgs],
    viewport: { width, height },
    colorScheme: scheme,
    timeout: 60_000,
  });
  // Safety nets, not measures: a loaded machine may take many times longer than a quiet one.
  ctx.setDefaultTimeout(30_000);
  ctx.setDefaultNavigationTimeout(60_000);
  return {
    ctx,
    async close() {
      await ctx.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * The scripted bridge: `window.tarnwickPort` as the window shell defines it. Calls are answered
 * from `window.__answers` (method → function(args, msg)); a function may return `__fake.PENDING`
 * to answer later with `__fake.result` / `__fake.error`. Every call and close is recorded.
 */
export function fakeBridge() {
  const PENDING = { pending: true };
  const calls = [];
  const closed = [];
  const answers = {};
  let deliver = null;
  const queue = [];
  const send = (msgs) => {
    const text = JSON.stringify(msgs);
    if (deliver) setTimeout(() => deliver(text), 0);
    else queue.push(text);
  };
  const fake = {
    PENDING,
    calls,
    closed,
    answers,
    named: (m) => calls.filter((c) => c.method === m).map((c) => c.args),
    emit: (name, data) => send([{ t: 'event', name, data }]),
    chan: (ch, v) => send([{ t: 'chan', ch, v }]),
    result: (id, result) => send([{ t: 'result', id, result: result === undefined ? null : result }]),
    error: (id, error) => send([{ t: 'error', id, error }]),
  };
  window.__answers = answers;
  window.__fake = fake;
  window.tarnwickPort = {
    post(text) {
      const m = JSON.parse(text);
      if (m.t === 'close') closed.push(m.ch);
      if (m.t !== 'call') return;
      calls.push({ method: m.method, args: m.args, id: m.id });
      setTimeout(async () => {
        const a = answers[m.method];
        if (!a) return fake.error(m.id, `${m.method} is not answered by this test`);
        try {
          const r = await a(m.args, m);
          if (r !== PENDING) fake.result(m.id, r);
        } catch (e) {
          fake.error(m.id, e instanceof Error ? e.message : String(e));
        }
      }, 0);
    },
    listen(fn) {
      deliver = fn;
      for (const t of queue.splice(0)) setTimeout(() => fn(t), 0);
    },
  };
}

// One runner for every browser and window test: lib.mjs's `check`, here by the name
// the page tests use.
export { check as step, assert } from '../lib.mjs';

export function done() {
  const n = failed();
  if (n) {
    console.log(`${n} failed`);
    process.exit(1);
  }
  console.log('all passed');
}

export function eq(a, b, msg = '') {
  const x = JSON.stringify(a);
  const y = JSON.stringify(b);
  if (x !== y) throw new Error(`${msg} expected ${y}, got ${x}`);
}

/** Waits until fn (run in the page) returns a truthy value. */
export async function until(page, fn, arg, timeout = 30_000) {
  return page.waitForFunction(fn, arg, { timeout, polling: 25 });
}
