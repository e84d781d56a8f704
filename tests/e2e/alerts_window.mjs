// Alert notifications and the tray end to end in the real window (run through xvfb-run and
// dbus-run-session): python3-dbusmock's notification daemon and a StatusNotifierWatcher
// (sni.py) on the private session bus, the fake API server as the cluster, kubectl changing
// a pod's status. The tray's item and menu are read back over D-Bus as a tray host would.
//   node alerts_window.mjs <tarnwick_windowdriver> <fakeapi>
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir, removeDir, check, failed, assert, equal, sleep, until, startDriver } from './lib.mjs';

const [driverPath, fakeapiPath] = process.argv.slice(2).map((p) => resolve(p));
const home = tempDir('tw-alerts-window-');
const children = [];

const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.Notifications',
  '--object-path', '/org/freedesktop/Notifications', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
const mockCalls = () => gdbus('--method', 'org.freedesktop.DBus.Mock.GetCalls');
const notifyCalls = () => mockCalls().split("'Notify'").slice(1);

const sni = join(dirname(fileURLToPath(import.meta.url)), 'sni.py');
const trayItems = () => JSON.parse(execFileSync('/usr/bin/python3', [sni, 'read'], { encoding: 'utf8' }));
const trayClick = (label) => execFileSync('/usr/bin/python3', [sni, 'click', label], { encoding: 'utf8' });
// The one tray item once its properties and menu match what is asked.
async function trayWhen(fn, what) {
  let last = null;
  try {
    return await until(() => { const items = trayItems(); last = items; return items.length === 1 && fn(items[0]) ? items[0] : null; }, 20000, what);
  } catch (e) {
    throw new Error(`${e.message}; the tray: ${JSON.stringify(last)}`);
  }
}
const labels = (node) => node.children.map((c) => (c.type === 'separator' ? '---' : c.label));


try {
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', NO_AT_BRIDGE: '1', HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'run'), KUBECONFIG: join(home, 'kubeconfig') };
  const K = env.KUBECONFIG;

  const mock = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(mock);
  await until(() => { try { mockCalls(); return true; } catch { return false; } }, 20000, 'the notification daemon');
  const watcher = spawn('/usr/bin/python3', [sni, 'watch'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(watcher);
  await until(() => { try { trayItems(); return true; } catch { return false; } }, 20000, 'the StatusNotifierWatcher');

  children.push(spawn(fakeapiPath, ['--kubeconfig', K, '--namespaces', '1', '--pods', '1'], { env, stdio: ['ignore', 'ignore', 'inherit'] }));
  await until(() => existsSync(K) && statSync(K).size > 0, 30000, 'the fake API server');
  const kc = (args, input) => execFileSync('kubectl', ['--kubeconfig', K, ...args], { env, encoding: 'utf8', input });
  kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'shop' } }));
  kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Pod', metadata: { name: 'web', namespace: 'shop' }, spec: { containers: [{ name: 'app', image: 'nginx' }] } }));

  const w = startDriver(driverPath, env, children);
  let cluster = '';
  let clusterName = '';

  await check('the page watches the namespace', async () => {
    equal(await w.ready(), 'ready', 'first line');
    const list = await w.eval("return await globalThis.tarnwickBridge.call('Clusters.List');");
    cluster = list.clusters[0].id;
    clusterName = list.clusters[0].name;
    await w.eval(`await globalThis.tarnwickBridge.call('Alerts.SetWatched', ${JSON.stringify(cluster)}, 'shop', true); return 1;`);
    await until(async () => (await w.eval("const s = await globalThis.tarnwickBridge.call('Alerts.State'); return s.syncing.length === 0 && s.targets.length === 1;")), 30000, 'the first sync');
    const settings = JSON.parse(readFileSync(join(home, 'config', 'Tarnwick', 'clusters.json'), 'utf8'));
    assert(JSON.stringify(settings.watch ?? settings).includes('"shop"'), 'the target is stored');
  });

  await check('with no problems the tray has no title and one disabled line', async () => {
    const item = await trayWhen((i) => i.menu.children[0]?.label === 'All watched namespaces are healthy', 'the healthy tray');
    equal(item.properties.XAyatanaLabel, '', 'no title');
    equal(item.properties.Title, 'Tarnwick: all watched namespaces are healthy', 'Title (the tooltip)');
    equal(item.menu.children[0].enabled, false, 'the line is disabled');
    equal(JSON.stringify(labels(item.menu).slice(1)), JSON.stringify(['---', 'Watching 1', 'Pause notifications for 1 hour', '---', 'Open Tarnwick', 'Quit']), 'the rest of the menu');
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

  await check('the tray registers its item; its properties and menu read back over D-Bus', async () => {
    // The crash loop is the one problem by now.
    const item = await trayWhen((i) => i.properties.XAyatanaLabel === '1', 'the tray with one problem');
    const p = item.properties;
    equal(p.Id, 'tarnwick', 'Id');
    equal(p.Category, 'ApplicationStatus', 'Category');
    equal(p.Status, 'Active', 'Status');
    equal(p.Title, 'Tarnwick: 1 problems', 'Title (the tooltip)');
    const icon = p.IconName.startsWith('/') ? p.IconName : join(p.IconThemePath, p.IconName + '.png');
    assert(existsSync(icon), `the icon ${JSON.stringify([p.IconThemePath, p.IconName])} is a file`);
    const png = readFileSync(icon);
    equal(png.subarray(1, 4).toString(), 'PNG', 'the icon is a PNG');
    equal([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]].join(' '), '32 32 8 4', 'a 32×32 8-bit grey+alpha image');
    const m = item.menu;
    equal(JSON.stringify(labels(m)), JSON.stringify(['🔴 shop/web — CrashLoopBackOff', '---', 'Watching 1', 'Pause notifications for 1 hour', '---', 'Open Tarnwick', 'Quit']), 'the menu');
    assert(m.children.every((c) => c.enabled && c.visible), 'every entry enabled and shown');
    const watching = m.children[2];
    equal(watching.childrenDisplay, 'submenu', 'Watching has a submenu');
    equal(JSON.stringify(labels(watching)), JSON.stringify([`${clusterName} · shop`]), 'the targets');
  });

  await check('clicks on the tray menu reach the alerts: pause, resume, open the pod', async () => {
    trayClick('Pause notifications for 1 hour');
    await until(async () => (await w.eval("return (await globalThis.tarnwickBridge.call('Alerts.State')).pausedUntil !== '';")), 20000, 'the pause');
    await trayWhen((i) => labels(i.menu).includes('Resume notifications'), 'Resume in the menu');
    trayClick('Resume notifications');
    await until(async () => (await w.eval("return (await globalThis.tarnwickBridge.call('Alerts.State')).pausedUntil === '';")), 20000, 'the resume');
    await trayWhen((i) => labels(i.menu).includes('Pause notifications for 1 hour'), 'Pause in the menu again');
    // Away from the pod first, so the click has to bring it back.
    await until(async () => (await w.eval("document.querySelector('.details button[aria-label=\"Close (Esc)\"]')?.click(); return !document.querySelector('.details');")), 20000, 'the details to close');
    trayClick('🔴 shop/web — CrashLoopBackOff');
    await until(async () => (await w.eval("return document.querySelector('.details-heading')?.textContent === 'web';")), 20000, 'the pod details');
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

  await check('the tray goes with the last watch target and comes back with a new one', async () => {
    await w.eval(`await globalThis.tarnwickBridge.call('Alerts.SetWatched', ${JSON.stringify(cluster)}, 'shop', false); return 1;`);
    await until(() => trayItems().length === 0, 20000, 'the tray to go');
    await w.eval(`await globalThis.tarnwickBridge.call('Alerts.SetWatched', ${JSON.stringify(cluster)}, '', true); return 1;`);
    const item = await trayWhen((i) => labels(i.menu).includes('Watching 1') && i.properties.Status === 'Active', 'the tray again');
    equal(JSON.stringify(labels(item.menu.children.find((c) => c.label === 'Watching 1'))), JSON.stringify([`${clusterName} · whole cluster`]), 'the whole cluster target');
  });

  await check("the tray's Quit ends the application", async () => {
    trayClick('Quit');
    await until(() => w.proc.exitCode !== null || w.proc.signalCode !== null, 30000, 'the application to end');
    equal(w.proc.exitCode, 0, 'exit code');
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
