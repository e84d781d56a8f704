// One transport's figures as the page sees them.
//   node transport.mjs websocket <tarnwick_testhost>
//   node transport.mjs window <tarnwick_windowdriver>     (under xvfb-run)
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, launchBrowser, tempDir, removeDir, waitLine, exited } from '../../tests/e2e/lib.mjs';

const [kind, path] = process.argv.slice(2);

// Runs in the page; returns the timings.
const body = `
  const b = globalThis.tarnwickBridge;
  let n = 0, bytes = 0;
  const s = b.channel((v) => { n++; bytes += v.p.length + 16; });
  let t0 = performance.now();
  await b.call('Echo.Stream', 100000, 1024, s);
  const streamMs = performance.now() - t0;
  t0 = performance.now();
  const blob = await b.call('Echo.Blob', 52428800);
  const blobMs = performance.now() - t0;
  return { n, bytes, streamMs, blobBytes: blob.length + 2, blobMs };
`;

function print(name, r) {
  const pad = name.padEnd(12);
  console.log(`${pad} 100000 values of 1 KB: ${Math.round(r.n / (r.streamMs / 1000))} values/s, ${(r.bytes / (r.streamMs / 1000) / 1e6).toFixed(1)} MB/s`);
  console.log(`${pad} one 50 MB result: ${(r.blobMs / 1000).toFixed(3)} s, ${(r.blobBytes / (r.blobMs / 1000) / 1e6).toFixed(1)} MB/s`);
}

if (kind === 'websocket') {
  const host = await startHost(path);
  const { context, close } = await launchBrowser();
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(host.url, { waitUntil: 'load' });
    await page.waitForFunction(() => globalThis.tarnwickBridge && globalThis.tarnwickBridge.hasRuntime());
    const r = await page.evaluate(`(async () => { ${body} })()`);
    print('websocket', r);
  } finally {
    await close();
    await host.stop();
  }
} else {
  const home = tempDir('tw-bench-window-');
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'run'), ASAN_OPTIONS: 'detect_leaks=0' };
  const proc = spawn(path, [], { stdio: ['pipe', 'pipe', 'ignore'], env });
  try {
    await waitLine(proc, 'stdout', /^ready$/m, 90000, 'the window');
    const answer = waitLine(proc, 'stdout', /(result|error) (.*)\n/, 600000, 'the figures');
    proc.stdin.write('eval ' + body.replace(/\n/g, ' ') + '\n');
    const m = await answer;
    if (m[1] !== 'result') throw new Error(m[2]);
    print('window', JSON.parse(m[2]));
  } finally {
    proc.stdin.end('quit\n');
    await exited(proc, 20000).catch(() => proc.kill('SIGKILL'));
    removeDir(home);
  }
}
