// Alert notifications end to end in the real window (run through xvfb-run and
// dbus-run-session): python3-dbusmock's notification daemon on the private session bus,
// the fake API server as the cluster, kubectl changing a pod's status.
//   node alerts_window.mjs <tarnwick_windowdriver> <fakeapi>
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { tempDir, removeDir, check, failed, assert, equal } from './lib.mjs';

const [driverPath, fakeapiPath] = process.argv.slice(2).map((p) => resolve(p));
const home = tempDir('tw-alerts-window-');
const children = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.Notifications',
  '--object-path', '/org/freedesktop/Notifications', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
const mockCalls = () => gdbus('--method', 'org.freedesktop.DBus.Mock.GetCalls');
const notifyCalls = () => mockCalls().split("'Notify'").slice(1);

function startDriver(env) {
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
    ready: () => next(90000),
    stderr: () => err,
    async eval(body) {
      proc.stdin.write('eval ' + body + '\n');
      const line = await next(30000);
      if (!line.startsWith('result ')) throw new Error(`eval failed: ${line}`);
      return JSON.parse(line.slice(7));
    },
  };
}

try {
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', NO_AT_BRIDGE: '1', HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'run'), KUBECONFIG: join(home, 'kubeconfig') };
  const K = env.KUBECONFIG;

  const mock = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(mock);
  await until(() => { try { mockCalls(); return true; } catch { return false; } }, 20000, 'the notification daemon');

  children.push(spawn(fakeapiPath, ['--kubeconfig', K, '--namespaces', '1', '--pods', '1'], { env, stdio: ['ignore', 'ignore', 'inherit'] }));
  await until(() => existsSync(K) && statSync(K).size > 0, 30000, 'the fake API server');
  const kc = (args, input) => execFileSync('kubectl', ['--kubeconfig', K, ...args], { env, encoding: 'utf8', input });
  kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'shop' } }));
  kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Pod', metadata: { name: 'web', namespace: 'shop' }, spec: { containers: [{ name: 'app', image: 'nginx' }] } }));

  const w = startDriver(env);
  let cluster = '';

  await check('the page watches the namespace', async () => {
    equal(await w.ready(), 'ready', 'first line');
    const list = await w.eval("return await globalThis.tarnwickBridge.call('Clusters.List');");
    cluster = list.clusters[0].id;
    await w.eval(`await globalThis.tarnwickBridge.call('Alerts.SetWatched', ${JSON.stringify(cluster)}, 'shop', true); return 1;`);
    await until(async () => (await w.eval("const s = await globalThis.tarnwickBridge.call('Alerts.State'); return s.syncing.length === 0 && s.targets.length === 1;")), 30000, 'the first sync');
    const settings = JSON.parse(readFileSync(join(home, 'config', 'Tarnwick', 'clusters.json'), 'utf8'));
    assert(JSON.stringify(settings.watch ?? settings).includes('"shop"'), 'the target is stored');
  });

  await check('a crash loop after the sync reaches the notification server once, with markup escaped', async () => {
    kc(['patch', 'pod', 'web', '-n', 'shop', '--subresource=status', '--type=merge', '-p', JSON.stringify({ status: { phase: 'Running', containerStatuses: [{ name: 'app', restartCount: 1,
      state: { waiting: { reason: 'CrashLoopBackOff', message: 'back-off <a href="x">restarting</a>' } } }] } })]);
    const calls = await until(() => { const c = notifyCalls(); return c.length ? c : null; }, 20000, 'a Notify call');
    const call = calls[0];
    assert(call.includes(' · CrashLoopBackOff'), `title in ${call}`);
    assert(call.includes('Pod shop/web'), `body in ${call}`);
    assert(call.includes('&lt;a href=&quot;x&quot;&gt;') || call.includes('&lt;a href="x"&gt;'), `escaped markup in ${call}`);
    await sleep(2500);
    equal(notifyCalls().length, 1, 'one notification');
  });

  await check('clicking the notification opens the pod in the page', async () => {
    gdbus('--method', 'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications', 'ActionInvoked', 'us', '[<uint32 1>, <"default">]');
    await until(async () => (await w.eval("return !!document.querySelector('.details') && document.querySelector('.details').textContent.includes('web');")), 20000, 'the pod details');
  });

  await check('the test notification goes through; pause holds alerts back', async () => {
    await w.eval("await globalThis.tarnwickBridge.call('Alerts.TestNotification'); return 1;");
    await until(() => notifyCalls().some((c) => c.includes('Tarnwick notifications are on')), 10000, 'the test notification');
    const n = notifyCalls().length;
    await w.eval("await globalThis.tarnwickBridge.call('Alerts.Pause', 60); return 1;");
    kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Pod', metadata: { name: 'api', namespace: 'shop' }, spec: { containers: [{ name: 'app', image: 'nginx' }] } }));
    kc(['patch', 'pod', 'api', '-n', 'shop', '--subresource=status', '--type=merge', '-p', JSON.stringify({ status: { phase: 'Running', containerStatuses: [{ name: 'app', state: { waiting: { reason: 'ErrImagePull' } } }] } })]);
    await until(async () => (await w.eval("const s = await globalThis.tarnwickBridge.call('Alerts.State'); return s.alerts.length === 2;")), 20000, 'the second alert');
    await sleep(2500);
    equal(notifyCalls().length, n, 'nothing while paused');
  });
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  for (const c of children.reverse()) { try { c.kill('SIGTERM'); } catch { /* gone */ } }
  await sleep(300);
  removeDir(home);
}
if (failed()) process.exitCode = 1;
