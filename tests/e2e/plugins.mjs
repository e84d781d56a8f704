// Plugins through the page bridge on the test host, which reports the application's
// version as 2.0.0 and answers the dialogs from files.
//   node plugins.mjs <path of tarnwick_testhost>
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, launchBrowser, check, failed, assert, equal, tempDir, removeDir } from './lib.mjs';

const work = tempDir('tw-e2e-plugins-');
const openAnswers = join(work, 'open-answers');
const folderAnswers = join(work, 'folder-answers');

function plugin(dir, name, engine) {
  mkdirSync(join(dir, 'dist'), { recursive: true });
  writeFileSync(join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', engines: { tarnwick: engine } }));
  writeFileSync(join(dir, 'dist', 'main.js'), `export default { name: ${JSON.stringify(name)} };\n`);
}
// An archive as npm pack makes it: everything inside package/.
function archive(name, engine) {
  const dir = join(work, name);
  plugin(join(dir, 'package'), name, engine);
  const out = join(work, `${name}.tgz`);
  execFileSync('tar', ['-C', dir, '-czf', out, 'package']);
  return out;
}

const fits = archive('e2e-plugin', '^2');
const tooNew = archive('e2e-future', '^3');
const dev = join(work, 'dev');
plugin(dev, 'e2e-dev', '>=2');

const host = await startHost(process.argv[2], [
  '--app-version', '2.0.0', '--open-answers', openAnswers, '--folder-answers', folderAnswers,
]);
const { context, close } = await launchBrowser();
const page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (e) => console.log('page error:', e.message));

async function call(method, ...args) {
  return page.evaluate(
    async ([m, a]) => {
      const b = globalThis.tarnwickBridge;
      try {
        return { ok: await b.call(m, ...a) };
      } catch (e) {
        return { error: b.errorText(e) };
      }
    },
    [method, args],
  );
}

try {
  await page.goto(host.url, { waitUntil: 'load', timeout: 30000 });
  await page.waitForFunction(() => globalThis.tarnwickBridge && globalThis.tarnwickBridge.hasRuntime(), null, {
    timeout: 15000,
  });
  await page.evaluate(() => {
    globalThis.pluginChanges = [];
    globalThis.tarnwickBridge.Events['plugins:changed'].on((id) => globalThis.pluginChanges.push(id));
  });

  await check('an archive made for this version installs from the file dialog', async () => {
    writeFileSync(openAnswers, fits + '\n');
    const r = await call('Plugins.InstallFile');
    assert(r.ok, `install: ${JSON.stringify(r)}`);
    equal([r.ok.id, r.ok.source, r.ok.origin, r.ok.enabled, r.ok.error], ['e2e-plugin', 'installed', 'file:' + fits, false, undefined], 'plugin');
    await page.waitForFunction(() => globalThis.pluginChanges.includes('e2e-plugin'), null, { timeout: 15000 });
  });

  await check('an archive made for another version is refused with the version in the text', async () => {
    writeFileSync(openAnswers, tooNew + '\n');
    const r = await call('Plugins.InstallFile');
    equal(r, { error: 'e2e-future is made for Tarnwick ^3; this is 2.0.0' }, 'refusal');
    const cancelled = await call('Plugins.InstallFile');
    equal(cancelled, { ok: null }, 'a cancelled dialog');
  });

  await check('a plugin turned on delivers its script', async () => {
    equal(await call('Plugins.SetEnabled', 'e2e-plugin', true), { ok: null }, 'switch');
    equal(await call('Plugins.Source', 'e2e-plugin'), { ok: 'export default { name: "e2e-plugin" };\n' }, 'source');
    equal(await call('Plugins.SaveSettings', 'e2e-plugin', { colour: 'red' }), { ok: null }, 'save');
    equal(await call('Plugins.Settings', 'e2e-plugin'), { ok: { colour: 'red' } }, 'settings');
  });

  await check('a development folder is listed first and its rebuilds reach the page', async () => {
    writeFileSync(folderAnswers, dev + '\n');
    const r = await call('Plugins.AddDevFolder');
    equal([r.ok?.id, r.ok?.source, r.ok?.enabled], ['e2e-dev', 'dev', true], 'dev plugin');
    const list = await call('Plugins.List');
    equal(list.ok.map((p) => p.id), ['e2e-dev', 'e2e-plugin'], 'list');
    writeFileSync(join(dev, 'dist', 'main.js'), 'export default { rebuilt: true };\n');
    await page.waitForFunction(() => globalThis.pluginChanges.includes('e2e-dev'), null, { timeout: 15000 });
  });

  await check('uninstalling removes the plugin and its settings', async () => {
    equal(await call('Plugins.Uninstall', 'e2e-plugin'), { ok: null }, 'uninstall');
    equal(await call('Plugins.Settings', 'e2e-plugin'), { ok: {} }, 'settings gone');
    const list = await call('Plugins.List');
    equal(list.ok.map((p) => p.id), ['e2e-dev'], 'list');
  });
} finally {
  await close();
  await host.stop();
  removeDir(work);
}
process.exit(failed() ? 1 : 0);
