// An outside agent's change approved in the real window (run through xvfb-run and
// dbus-run-session): python3-dbusmock's notification daemon on the private session bus, the
// fake API server as a production cluster, the MCP SDK as the agent and kubectl as the oracle.
//   node agents_window.mjs <tarnwick_windowdriver> <fakeapi>
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { tempDir, removeDir, root, check, failed, assert, equal, sleep, until, startDriver } from './lib.mjs';

const require = createRequire(join(root, 'tests', 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [driverPath, fakeapiPath] = process.argv.slice(2).map((p) => resolve(p));
const home = tempDir('tw-agents-window-');
const children = [];

const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.Notifications',
  '--object-path', '/org/freedesktop/Notifications', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
// The main window on the X server: its map state, and unmapping it as a window manager hiding it
// would (there is none under Xvfb).
const mainWindow = () => /^\s*(0x[0-9a-f]+) "Tarnwick":/m.exec(execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' }))?.[1];
const mapState = (id) => /Map State: (\w+)/.exec(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }))[1];
const unmap = (id) => execFileSync('/usr/bin/python3', ['-c', `
import gi
gi.require_version('Gdk', '3.0'); gi.require_version('GdkX11', '3.0')
from gi.repository import Gdk, GdkX11
d = GdkX11.X11Display.get_default() or Gdk.Display.get_default()
w = GdkX11.X11Window.foreign_new_for_display(d, ${parseInt(id, 16)})
w.hide()
d.flush()
`]);
const notifyCalls = () => gdbus('--method', 'org.freedesktop.DBus.Mock.GetCalls').split("'Notify'").slice(1);


// What the page shows of the approval window, read in the window.
const approvalView = `
  const w = document.querySelector('.modal.approval');
  if (!w) return null;
  const approve = [...w.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Approve');
  return { title: w.querySelector('.modal-title')?.textContent, summary: w.querySelector('.approval-summary-text')?.textContent,
    badge: w.querySelector('.approval-summary .badge')?.textContent, approve: !!approve && !approve.disabled,
    modals: document.querySelectorAll('.modal').length, details: !!document.querySelector('.details'), hash: location.hash };`;
// Types into the production gate as a user would, through React's own input handling.
const typeGate = (text) => `
  const el = document.querySelector('.modal.approval .approval-gate input');
  el.focus();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, ${JSON.stringify(text)});
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return 1;`;
const press = (label) => `
  const b = [...document.querySelectorAll('.modal.approval button')].find((x) => x.textContent.trim() === ${JSON.stringify(label)});
  b.click();
  return 1;`;

try {
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', NO_AT_BRIDGE: '1', HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'run'), KUBECONFIG: join(home, 'kubeconfig') };
  const K = env.KUBECONFIG;

  const mock = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(mock);
  await until(() => { try { notifyCalls(); return true; } catch { return false; } }, 20000, 'the notification daemon');

  children.push(spawn(fakeapiPath, ['--kubeconfig', K, '--namespaces', '1', '--pods', '1'], { env, stdio: ['ignore', 'ignore', 'inherit'] }));
  await until(() => existsSync(K) && statSync(K).size > 0, 30000, 'the fake API server');
  const kc = (args, input) => execFileSync('kubectl', ['--kubeconfig', K, ...args, ...(args[0] === 'create' ? ['--validate=false'] : [])], { env, encoding: 'utf8', input });
  kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'shop' } }));
  kc(['create', '-f', '-'], JSON.stringify({
    apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name: 'web', namespace: 'shop' },
    spec: { replicas: 1, selector: { matchLabels: { app: 'web' } }, template: { metadata: { labels: { app: 'web' } }, spec: { containers: [{ name: 'app', image: 'nginx' }] } } },
  }));
  const replicas = () => JSON.parse(kc(['get', 'deployment', 'web', '-n', 'shop', '-o', 'json'])).spec.replicas;

  const w = startDriver(driverPath, env, children);
  let cluster = '';
  let clusterName = '';
  let agent = null;

  await check('the cluster is production and shared, and the agent server listens', async () => {
    equal(await w.ready(), 'ready', 'first line');
    await until(async () => w.eval("return !!document.querySelector('.cluster-card[data-cluster]');"), 30000, 'the cluster card');
    ({ id: cluster, name: clusterName } = await w.eval("return (await globalThis.tarnwickBridge.call('Clusters.List')).clusters[0];"));
    await w.eval(`await globalThis.tarnwickBridge.call('Clusters.Update', ${JSON.stringify(cluster)}, { production: true, agent: 'write' }); return 1;`);
    const info = await w.eval("return await globalThis.tarnwickBridge.call('Agents.SetEnabled', true);");
    equal(info.running, true, 'running');
    agent = new Client({ name: 'window-agent', version: '1.0.0' });
    await agent.connect(new StreamableHTTPClientTransport(new URL(info.url), { requestInit: { headers: { Authorization: `Bearer ${info.token}` } } }));
  });

  const scale = (n) => agent.callTool({ name: 'scale', arguments: { cluster, kind: 'Deployment', namespace: 'shop', name: 'web', replicas: n, reason: 'busy' } }, undefined, { timeout: 120000 });

  await check("the agent's scale raises a notification and shows the window; the typed name and Approve change the cluster", async () => {
    const asked = scale(4);
    asked.catch(() => {});  // answered below; a failed check must not leave it unhandled
    const view = await until(() => w.eval(approvalView), 20000, 'the approval window');
    equal(view.title, 'window-agent asks to scale', 'title');
    equal(view.badge, clusterName, 'badge');
    equal(view.approve, false, 'gated');
    const [call] = await until(() => { const c = notifyCalls(); return c.length ? c : null; }, 20000, 'a Notify call');
    assert(call.includes("'window-agent asks to scale'"), `title in ${call}`);
    assert(call.includes(`'${view.summary} · ${clusterName}'`), `body "${view.summary} · ${clusterName}" in ${call}`);
    await w.eval(typeGate(clusterName.toUpperCase() === clusterName ? clusterName.toLowerCase() : clusterName.toUpperCase()));
    equal((await w.eval(approvalView)).approve, false, 'the wrong case');
    await w.eval(typeGate(`  ${clusterName} `));
    await until(async () => (await w.eval(approvalView))?.approve, 10000, 'Approve enabled');
    await w.eval(press('Approve'));
    const r = await asked;
    equal(r.content.map((c) => c.text).join(''), 'Approved: Deployment shop/web scaled to 4.', 'the answer');
    await until(async () => (await w.eval(approvalView)) === null, 20000, 'the window to go');
    equal(replicas(), 4, 'replicas');
  });

  await check('clicking the notification shows the main window and nothing else; Reject answers the agent', async () => {
    const asked = scale(6);
    asked.catch(() => {});
    const before = await until(() => w.eval(approvalView), 20000, 'the approval window');
    const calls = await until(() => { const c = notifyCalls(); return c.length === 2 ? c : null; }, 20000, 'the second Notify call');
    assert(calls[1].includes("'window-agent asks to scale'"), calls[1]);
    const id = mainWindow();
    assert(id, 'the main window on the X server');
    // The request's own showing of the window can reach the X server after its Notify
    // call: hide again until the window stays hidden.
    for (let tries = 1; ; tries++) {
      unmap(id);
      try {
        await until(() => mapState(id) === 'IsUnMapped', 5000, 'the window hidden');
        break;
      } catch (e) {
        if (tries === 4) throw e;
      }
    }
    gdbus('--method', 'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications', 'ActionInvoked', 'us', '[<uint32 2>, <"default">]');
    await until(() => mapState(id) === 'IsViewable', 10000, 'the window shown again');
    await sleep(500);
    const after = await w.eval(approvalView);
    const same = (v) => JSON.stringify(Object.keys(v).sort().map((k) => [k, v[k]]));
    equal(same(after), same(before), 'the page as it was');
    equal(w.proc.exitCode, null, 'still running');
    await w.eval(press('Reject'));
    const r = await asked;
    equal([r.isError, r.content.map((c) => c.text).join('')].join(' '), 'true the user rejected this change. Ask them what they want instead', 'the answer');
    await until(async () => (await w.eval(approvalView)) === null, 20000, 'the window to go');
    equal(replicas(), 4, 'replicas unchanged');
    await agent.close();
  });
  await check('a plan of 50 objects on a production cluster opens at its top, the gate focused below the last object', async () => {
    await w.eval(`
      const big = ['data:'];
      for (let i = 0; i < 5000; i++) big.push('  key-' + i + ': value-' + i);
      const diffs = [{ kind: 'ConfigMap', namespace: 'shop', name: 'big', action: 'create', before: '', after: big.join('\\n') + '\\n' }];
      for (let i = 0; i < 49; i++) {
        const before = ['apiVersion: v1', 'kind: Service', 'metadata:', '  name: svc-' + i, '  namespace: shop', 'spec:', '  ports:', '  - port: 80',
          '    targetPort: 8080', '  selector:', '    app: svc-' + i].join('\\n') + '\\n';
        diffs.push({ kind: 'Service', namespace: 'shop', name: 'svc-' + i, action: 'update', before, after: before.replace('port: 80', 'port: 8080') });
      }
      const now = Date.now();
      const r = { id: 'long-plan', client: 'window-agent', cluster: ${JSON.stringify(cluster)}, clusterName: ${JSON.stringify(clusterName)}, production: true,
        action: 'apply', kind: '', namespace: 'shop', name: '', summary: 'Apply: create configmap big, +49 more', reason: 'The services should listen on 8080.',
        diffs, created: new Date(now).toISOString(), expires: new Date(now + 300000).toISOString() };
      window.__bodyScrolled = 0;
      document.addEventListener('scroll', (e) => {
        if (e.target instanceof Element && e.target.matches('.modal.approval .modal-body')) window.__bodyScrolled = Math.max(window.__bodyScrolled, e.target.scrollTop);
      }, true);
      window.tarnwickPort.deliver(JSON.stringify([{ t: 'event', name: 'agents:approvals', data: [r] }]));
      return 1;`);
    try {
      await until(() => w.eval("return document.querySelectorAll('.modal.approval .approval-object').length === 50 && !!document.querySelector('.approval-object .diff-line');"),
        30000, 'the plan drawn');
      await w.eval('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;');
      const seen = await w.eval(`
        const body = document.querySelector('.modal.approval .modal-body');
        const box = body.getBoundingClientRect();
        const inView = (sel) => { const r = document.querySelector('.modal.approval ' + sel).getBoundingClientRect(); return r.top >= box.top && r.bottom <= box.bottom; };
        return { page: innerWidth + 'x' + innerHeight, scrollTop: body.scrollTop, scrolled: window.__bodyScrolled, summary: inView('.approval-summary'), reason: inView('.approval-reason'),
          focused: document.activeElement === document.querySelector('.approval-gate input'), gateLast: !document.querySelector('.approval-gate').nextElementSibling };`);
      const sorted = (v) => JSON.stringify(Object.keys(v).sort().map((k) => [k, v[k]]));
      equal(sorted(seen), sorted({ page: '1360x835', scrollTop: 0, scrolled: 0, summary: true, reason: true, focused: true, gateLast: true }), 'the window at its top');
    } finally {
      await w.eval("window.tarnwickPort.deliver(JSON.stringify([{ t: 'event', name: 'agents:approvals', data: [] }])); return 1;");
    }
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
