// The Stacks section and a run form in the real window (run through xvfb-run and
// dbus-run-session), against the fake API server: the nine built-in cards from the real
// catalogue, then the run form of one of them, drawn.
//   node stacks_window.mjs <tarnwick_windowdriver> <fakeapi>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { tempDir, removeDir, check, failed, assert, equal, sleep, until, startDriver } from './lib.mjs';

const [driverPath, fakeapiPath] = process.argv.slice(2).map((p) => resolve(p));
const home = tempDir('tw-stacks-window-');
const children = [];


try {
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', NO_AT_BRIDGE: '1', HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: join(home, 'run'), KUBECONFIG: join(home, 'kubeconfig') };
  children.push(spawn(fakeapiPath, ['--kubeconfig', env.KUBECONFIG, '--namespaces', '1', '--pods', '1'], { env, stdio: ['ignore', 'ignore', 'inherit'] }));
  await until(() => existsSync(env.KUBECONFIG) && statSync(env.KUBECONFIG).size > 0, 30000, 'the fake API server');

  const w = startDriver(driverPath, env, children);
  const has = (sel) => w.eval(`return !!document.querySelector(${JSON.stringify(sel)});`);

  await check('the Stacks section lists the built-in stacks in the window', async () => {
    equal(await w.ready(), 'ready', 'first line');
    await until(() => has('.cluster-card[data-cluster]'), 30000, 'the cluster card');
    await w.eval("document.querySelector('.cluster-card[data-cluster]').click(); return 1;");
    await until(() => has('.side-item'), 30000, 'the sidebar');
    await w.eval("[...document.querySelectorAll('.side-item')].find((e) => e.textContent.trim() === 'Stacks').click(); return 1;");
    await until(async () => (await w.eval("return document.querySelectorAll('.stack-card').length;")) === 9, 30000, 'nine cards');
    const tabs = await w.eval("return [...document.querySelectorAll('.stacks-catalogue [role=tab]')].map((t) => t.textContent);");
    equal(JSON.stringify(tabs.slice(0, 6)), JSON.stringify(['All', 'Logging', 'Monitoring', 'Database', 'Messaging', 'Networking']), 'tabs');
    const box = await w.eval("const r = document.querySelector('.stack-card').getBoundingClientRect(); return [r.width, r.height];");
    assert(box[0] > 200 && box[1] > 80, `a drawn card ${JSON.stringify(box)}`);
  });

  await check('a run form opens from a card and draws', async () => {
    await w.eval("document.querySelector('.stack-card[data-stack=\"valkey\"] .btn-primary').click(); return 1;");
    await until(() => has('.stack-run #stack-namespace'), 30000, 'the run form');
    const title = await w.eval("return document.querySelector('.stack-run .modal-title').textContent.trim();");
    assert(title.startsWith('Run Valkey') || title.startsWith('Update Valkey'), title);
    equal(await w.eval("return document.querySelector('#stack-namespace').value;"), 'cache', 'the stack namespace');
    const shot = await w.snapshot(join(home, 'form.png'));
    assert(/^snapshot \d+$/.test(shot) && Number(shot.split(' ')[1]) > 16, `a drawn window: ${shot}`);
    await w.eval("document.querySelector('.stack-run .modal-foot .btn-ghost').click(); return 1;");
    await until(async () => !(await has('.stack-run')), 10000, 'the form to close');
  });

  await check('the window quits', async () => {
    w.proc.stdin.write('quit\n');
    await until(() => w.proc.exitCode !== null || w.proc.signalCode !== null, 30000, 'the application to end');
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
