// What the page's tests against the test host share: the build's programs, a private home
// and data folder, child processes that end with the test, and polling waits.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** The programs named by these environment variables; the test stops when one is missing. */
export function programs(...vars) {
  const paths = vars.map((v) => process.env[v]);
  if (!paths.every((p) => p && existsSync(p))) {
    console.log(`needs ${vars.join(', ')}`);
    process.exit(1);
  }
  return paths;
}

/** A fresh folder with home/ and data/, and the environment the children run in. */
export function tempHome(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const home = join(dir, 'home');
  const data = join(dir, 'data');
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  return { dir, home, data, env: { ...process.env, HOME: home, ASAN_OPTIONS: 'detect_leaks=0' } };
}

// The fake API server and the test host run until killed: without this a test never ends.
export const children = [];
export function stopChildren() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
}
process.on('exit', stopChildren);

export async function wait(fn, ms = 20000, what = 'condition') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Starts the test host on a data folder; resolves with it and the page's address once it listens. */
export async function startHost(host, data, runDir, env, args = []) {
  const th = spawn(host, ['--data', data, '--run', runDir, ...args], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(th);
  let url = '';
  th.stdout.on('data', (b) => {
    const m = /listening (\S+)/.exec(String(b));
    if (m) url = m[1];
  });
  await wait(() => url !== '', 30000, 'the test host');
  return { th, url };
}
