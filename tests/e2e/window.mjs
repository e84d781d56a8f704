// The real window under Xvfb (run through xvfb-run and dbus-run-session), and the
// real binary's start-up paths.
//   node window.mjs <tarnwick_windowdriver> <tarnwick>
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { tempDir, removeDir, waitLine, exited, check, failed, assert, equal, sameValue } from './lib.mjs';
import { webProcess } from '../../bench/procs.mjs';

const [driverPath, tarnwickPath] = process.argv.slice(2).map((p) => resolve(p));
const HEAP = 'JSC_largeHeapSize';
const baseEnv = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', NO_AT_BRIDGE: '1' };
delete baseEnv[HEAP];

// A variable of the window's page process, or undefined when it has none.
function pageVariable(w, name) {
  const p = webProcess(w.proc.pid);
  assert(p, 'no page process under the driver');
  const vars = readFileSync(`/proc/${p.pid}/environ`, 'utf8').split('\0');
  return vars.find((v) => v.startsWith(`${name}=`))?.slice(name.length + 1);
}

function homeEnv(dir) {
  mkdirSync(join(dir, 'run'), { recursive: true, mode: 0o700 });
  return { ...baseEnv, HOME: dir, XDG_CONFIG_HOME: join(dir, 'config'), XDG_RUNTIME_DIR: join(dir, 'run') };
}

// A driven window: send(command) → the next answer line.
function startDriver(env) {
  const proc = spawn(driverPath, [], { stdio: ['pipe', 'pipe', 'pipe'], env });
  let out = '';
  let err = '';
  const waiters = [];
  const lines = [];
  proc.stdout.on('data', (c) => {
    out += c.toString();
    let i;
    while ((i = out.indexOf('\n')) >= 0) {
      const line = out.slice(0, i);
      out = out.slice(i + 1);
      if (line.startsWith('external ')) {
        lines.push(line);
        continue;
      }
      const w = waiters.shift();
      if (w) w(line);
      else lines.push(line);
    }
  });
  proc.stderr.on('data', (c) => (err += c.toString()));
  const next = (ms) =>
    new Promise((resolve, reject) => {
      const idx = lines.findIndex((l) => !l.startsWith('external '));
      if (idx >= 0) return resolve(lines.splice(idx, 1)[0]);
      const t = setTimeout(() => reject(new Error(`no answer from the window driver; stderr:\n${err.slice(-3000)}`)), ms);
      waiters.push((l) => {
        clearTimeout(t);
        resolve(l);
      });
    });
  return {
    proc,
    externals: () => lines.filter((l) => l.startsWith('external ')),
    stderr: () => err,
    ready: () => next(90000),
    async send(cmd, ms = 90000) {
      proc.stdin.write(cmd + '\n');
      return next(ms);
    },
    async eval(body) {
      const line = await this.send('eval ' + body);
      if (!line.startsWith('result ')) throw new Error(`eval failed: ${line}`);
      return JSON.parse(line.slice(7));
    },
    async quit() {
      proc.stdin.write('quit\n');
      proc.stdin.end();
      try {
        return await exited(proc, 20000);
      } catch {
        proc.kill('SIGKILL');
        return -1;
      }
    },
  };
}

const home = tempDir('tw-window-');
try {
  const env = homeEnv(home);
  let w = startDriver(env);

  await check('the embedded page loads in the window', async () => {
    const line = await w.ready();
    equal(line, 'ready', 'first line');
    const href = await w.eval('return location.href;');
    assert(href.startsWith('tarnwick-app://app/'), `page address ${href}`);
  });

  await check("the page's engine collects young objects after 128 MB, unless the user says otherwise", async () => {
    equal(pageVariable(w, HEAP), '134217728', 'the window\'s own setting');
    const d = tempDir('tw-heap-');
    const own = startDriver({ ...homeEnv(d), [HEAP]: '67108864' });
    try {
      equal(await own.ready(), 'ready', 'ready');
      equal(pageVariable(own, HEAP), '67108864', "the user's setting");
    } finally {
      await own.quit();
      removeDir(d);
    }
  });

  await check('one call round-trips', async () => {
    const got = await w.eval("return await globalThis.tarnwickBridge.call('Echo.Value', {a: [1, 'x'], b: {}});");
    sameValue(got, { a: [1, 'x'], b: {} }, 'echo');
    const about = await w.eval("return await globalThis.tarnwickBridge.call('AppInfo.About');");
    equal(about.canUpdate, false, 'canUpdate');
  });

  await check('a screenshot is not blank', async () => {
    await w.eval('return await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300)));');
    const line = await w.send('snapshot ' + join(home, 'shot.png'));
    assert(line.startsWith('snapshot '), line);
    const n = Number(line.split(' ')[1]);
    assert(n > 2, `only ${n} colours in the screenshot`);
  });

  await check('adding kubeconfig files opens a file dialog with the button "Add"', async () => {
    await w.eval("globalThis.__pick = globalThis.tarnwickBridge.call('Clusters.PickFiles').then((r) => ({ ok: r }), (e) => ({ err: String(e) })); return 1;");
    let seen = [];
    for (let i = 0; i < 100 && seen.length === 0; i++) {
      const line = await w.send('dialogs');
      assert(line.startsWith('dialogs '), line);
      seen = JSON.parse(line.slice(8));
      if (seen.length === 0) await w.eval('return await new Promise((r) => setTimeout(r, 50));');
    }
    sameValue(seen, [{ title: 'Add kubeconfig files', accept: 'Add' }], 'open dialogs');
    const line = await w.send('dialogs cancel');
    assert(line.startsWith('dialogs '), line);
    equal(await w.eval('return await globalThis.__pick;'), { ok: [] }, 'a cancelled dialog adds nothing');
  });

  await check('navigation away from the page is refused', async () => {
    await w.eval("location.href = 'https://example.invalid/away'; return 1;");
    await w.eval('return await new Promise((r) => setTimeout(r, 500));');
    const href = await w.eval('return location.href;');
    assert(href.startsWith('tarnwick-app://app/'), `navigated to ${href}`);
    // A clicked web link goes to the system browser instead; nothing else does.
    await w.eval("const a = document.createElement('a'); a.href = 'https://example.invalid/link'; document.body.appendChild(a); a.click(); a.remove(); return 1;");
    await w.eval('return await new Promise((r) => setTimeout(r, 500));');
    equal(w.externals(), ['external https://example.invalid/link'], 'external addresses');
    const still = await w.eval('return location.href;');
    assert(still.startsWith('tarnwick-app://app/'), `navigated to ${still}`);
    const opened = await w.eval("return window.open('https://example.invalid/popup') === null;");
    equal(opened, true, 'window.open is refused');
  });

  await check('local storage survives a restart', async () => {
    await w.eval("localStorage.setItem('tw-e2e', 'kept'); return 1;");
    const code = await w.quit();
    equal(code, 0, 'exit code');
    w = startDriver(env);
    equal(await w.ready(), 'ready', 'ready again');
    equal(await w.eval("return localStorage.getItem('tw-e2e');"), 'kept', 'stored value');
  });
  await w.quit();

  await check('tarnwick mcp: usage on standard error, exit 2, no display, no file', async () => {
    const d = tempDir('tw-mcp-');
    const e = { ...homeEnv(d) };
    delete e.DISPLAY;
    delete e.WAYLAND_DISPLAY;
    const before = readdirSync(join(d, 'run')).length;
    const r = spawnSync(tarnwickPath, ['mcp'], { env: e, encoding: 'utf8', timeout: 20000 });
    equal(r.status, 2, 'exit code');
    equal(r.stderr, 'usage: tarnwick mcp --config <path of mcp.json>\n', 'standard error');
    equal(r.stdout, '', 'standard output');
    equal(readdirSync(d).sort(), ['run'], 'files made');
    equal(readdirSync(join(d, 'run')).length, before, 'runtime folder');
    removeDir(d);
  });

  await check('a second start hands over and the first opens its file', async () => {
    const d = tempDir('tw-second-');
    const e = homeEnv(d);
    // "mcp" as the second argument is the application.
    const first = spawn(tarnwickPath, ['x', 'mcp'], { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    first.stderr.on('data', (c) => (err += c.toString()));
    try {
      const sock = join(d, 'run', 'tarnwick', 'tarnwick.sock');
      const timeline = join(d, 'config', 'Tarnwick', 'timeline');
      for (let i = 0; i < 600 && !(existsSync(sock) && existsSync(timeline)); i++)
        await new Promise((r) => setTimeout(r, 100));
      assert(existsSync(sock) && existsSync(timeline), `the first instance did not start:\n${err.slice(-2000)}`);
      const work = join(d, 'work');
      mkdirSync(join(work, 'sub'), { recursive: true });
      writeFileSync(join(work, 'sub', 'snap.tarnwick'), 'x');
      // Not spawnSync: the first instance's output must keep flowing meanwhile.
      const second = spawn(tarnwickPath, ['sub/snap.tarnwick'], { env: e, cwd: work, stdio: 'ignore' });
      equal(await exited(second, 20000), 0, 'second exit code');
      const want = `snapshot file ${join(work, 'sub', 'snap.tarnwick')}`;
      // As long as the start may take: the first instance takes the file on its main loop, which a
      // loaded machine keeps busy with the window's first load.
      for (let i = 0; i < 600 && !err.includes(want); i++) await new Promise((r) => setTimeout(r, 100));
      assert(err.includes(want), `the first instance did not get the file:\n${err.slice(-2000)}`);
    } finally {
      first.kill('SIGTERM');
      await exited(first, 10000).catch(() => first.kill('SIGKILL'));
      removeDir(d);
    }
  });
} finally {
  removeDir(home);
}
process.exit(failed() ? 1 : 0);
