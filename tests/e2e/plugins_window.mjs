// The sample plugin in the real window (run through xvfb-run and dbus-run-session), whose
// engine and Content-Security-Policy are the product's: its page, tab and column show.
//   node plugins_window.mjs <tarnwick_windowdriver> <fakeapi>
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir, removeDir, check, failed, equal, sleep, until, startDriver } from './lib.mjs';
import { buildSample } from './page/sample-plugin/build.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [driverPath, fakeapiPath] = process.argv.slice(2).map((p) => resolve(p));
const home = tempDir('tw-plugins-window-');
const children = [];


try {
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 });
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', NO_AT_BRIDGE: '1', HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: join(home, 'run'), KUBECONFIG: join(home, 'kubeconfig') };
  const K = env.KUBECONFIG;
  const dev = join(home, 'sample');
  mkdirSync(dev);
  cpSync(join(here, 'page', 'sample-plugin', 'package.json'), join(dev, 'package.json'));
  await buildSample(join(dev, 'dist'), 'win');

  children.push(spawn(fakeapiPath, ['--kubeconfig', K, '--namespaces', '1', '--pods', '2'], { env, stdio: ['ignore', 'ignore', 'inherit'] }));
  await until(() => existsSync(K) && statSync(K).size > 0, 30000, 'the fake API server');

  const w = startDriver(driverPath, env, children);
  const seen = (js, what) => until(async () => w.eval(`return !!(${js});`), 20000, what);

  await check('the plugin loads in the window and its page shows', async () => {
    equal(await w.ready(), 'ready', 'first line');
    await w.eval(`await globalThis.tarnwickBridge.call('Plugins.LoadDevFolder', ${JSON.stringify(dev)}); return 1;`);
    await seen("document.querySelector('.cluster-card[data-cluster]')", 'the cluster card');
    await w.eval("document.querySelector('.cluster-card[data-cluster]').click(); return 1;");
    await seen("[...document.querySelectorAll('.side-item')].find((e) => e.textContent === 'Sample win')", 'the sidebar entry');
    await w.eval("[...document.querySelectorAll('.side-item')].find((e) => e.textContent === 'Sample win').click(); return 1;");
    await seen("document.querySelector('.plugin-section h1')?.textContent === 'Sample page win'", 'the plugin page');
    await seen("document.querySelector('.sample-titlebar')", 'the title-bar item');
  });

  await check('its column shows in the pod list and its tab on a pod', async () => {
    await w.eval("[...document.querySelectorAll('.side-item')].find((e) => e.textContent === 'Pods').click(); return 1;");
    await seen("document.querySelector('.tbody .tr')", 'the pods');
    const heads = await w.eval("return [...document.querySelectorAll('.th [role=columnheader]')].map((h) => h.textContent.trim()).filter(Boolean).slice(-2);");
    equal(JSON.stringify(heads), JSON.stringify(['Sample', 'Age']), 'the column');
    const cell = await w.eval("const r = document.querySelector('.tbody .tr'); const n = r.querySelector('.td.name').textContent.trim(); return r.textContent.includes('s-' + n.length);");
    equal(cell, true, 'the cell');
    await w.eval("document.querySelector('.tbody .tr').click(); return 1;");
    await seen("[...document.querySelectorAll('.details [role=tab]')].find((t) => t.textContent === 'Sample tab')", 'the tab');
    await w.eval("[...document.querySelectorAll('.details [role=tab]')].find((t) => t.textContent === 'Sample tab').click(); return 1;");
    await seen("document.querySelector('.details .sample-tab')?.textContent.startsWith('Sample tab for ')", 'the tab body');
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
