// Plugins end to end on the test host against the fake API server: the sample plugin, packed
// with npm pack, installed through the dialog from a file and loaded from its folder in
// development, then rebuilt with Vite while the page runs.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, openPage, programs, startHost, startKubeFake, tempHome } from './hostenv.mjs';
import { buildSample } from './sample-plugin/build.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');
const { dir, data, env } = tempHome('page-plugins-');
const K = join(dir, 'config.yaml');
const openAnswers = join(dir, 'open-answers');
const folderAnswers = join(dir, 'folder-answers');

// The package: the sample's manifest and its Vite build, packed as npm packs it.
const pkg = join(dir, 'pkg');
mkdirSync(pkg);
cpSync(join(here, 'sample-plugin', 'package.json'), join(pkg, 'package.json'));
await buildSample(join(pkg, 'dist'), 'v1');
execFileSync('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: pkg, env: { ...env, npm_config_cache: join(dir, 'npm-cache') } });
const tgz = join(dir, readdirSync(dir).find((f) => f.endsWith('.tgz')));
// A development copy, built in place.
const devDir = join(dir, 'dev');
mkdirSync(devDir);
cpSync(join(here, 'sample-plugin', 'package.json'), join(devDir, 'package.json'));
await buildSample(join(devDir, 'dist'), 'dev1');

await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '3'], env);
const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K },
  ['--open-answers', openAnswers, '--folder-answers', folderAnswers]);
const { b, page, errors } = await openPage(url, { width: 1400, height: 900 });

const section = (name) => page.locator('.sidebar .side-item', { hasText: new RegExp(`^${name}$`) }).first();
const toastSeen = (title) => until(page, (t) => [...document.querySelectorAll('.toast-title')].some((x) => x.textContent === t), title, 20000);
async function palette(label) {
  await page.locator('.palette-button').click();
  await page.locator('.palette-field input').fill(label);
  await page.locator('.palette-item', { has: page.locator('.palette-label', { hasText: new RegExp(`^${label}$`) }) }).click();
}

await step('installing the packed plugin from a file asks to trust it, then turns it on', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1, undefined, 20000);
  await page.locator('.cluster-card[data-cluster]').click();
  await page.waitForSelector('.sidebar');
  writeFileSync(openAnswers, `${tgz}\n`);
  await palette('Plugins…');
  await page.getByRole('button', { name: 'Install from file…' }).click();
  await page.locator('.confirm .modal-title', { hasText: 'Turn on Sample plugin?' }).waitFor({ timeout: 20000 });
  assert((await page.locator('.confirm-message').innerText()).endsWith('Installed from a file.'));
  await page.locator('[data-confirm]').click();
  await toastSeen('Sample plugin 1.0.0 is on');
  const row = page.locator('.pl-row[data-plugin="tarnwick-sample-plugin"]');
  eq(await row.getAttribute('data-on'), 'true');
  await page.keyboard.press('Escape');
});

await step('its page, title-bar item, Overview card, pod column, tab and command show', async () => {
  await section('Sample v1').click();
  await page.locator('.plugin-section h1', { hasText: 'Sample page v1' }).waitFor();
  eq(await page.locator('.sample-titlebar').innerText(), 'Sample v1');
  await section('Overview').click();
  await page.locator('.sample-card', { hasText: 'Card for ' }).waitFor({ timeout: 20000 });
  await section('Pods').click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length > 0, undefined, 20000);
  const heads = (await page.locator('.th [role=columnheader]').allTextContents()).map((h) => h.trim()).filter(Boolean);
  eq(heads.slice(-2), ['Sample', 'Age']);
  const first = page.locator('.tbody .tr').first();
  const name = (await first.locator('.td.name').innerText()).trim();
  assert((await first.innerText()).includes(`s-${name.length}`), 'the cell');
  await first.click();
  await page.locator('.details [role=tab]', { hasText: 'Sample tab' }).click();
  await page.locator('.details .sample-tab', { hasText: `Sample tab for ${name}` }).waitFor();
  await page.keyboard.press('Escape');
  await palette('Sample command');
  await toastSeen('Sample command ran');
});

await step('turned off, its items go', async () => {
  await palette('Plugins…');
  await page.locator('.pl-row[data-plugin="tarnwick-sample-plugin"]').getByRole('switch', { name: 'Turn off' }).click();
  await until(page, () => !document.querySelector('.sample-titlebar'), undefined, 20000);
  await page.keyboard.press('Escape');
  eq(await page.locator('.sidebar .side-item', { hasText: 'Sample' }).count(), 0);
  eq(await page.locator('.th [role=columnheader]', { hasText: 'Sample' }).count(), 0);
});

await step('its folder loads in development, hides the installed copy, and a Vite rebuild shows without a reload', async () => {
  writeFileSync(folderAnswers, `${devDir}\n`);
  await palette('Plugins…');
  await page.getByRole('button', { name: 'Load from folder…' }).click();
  await toastSeen('Loaded Sample plugin');
  const rows = page.locator('.pl-row');
  await until(page, () => document.querySelectorAll('.pl-row').length === 2, undefined, 20000);
  assert((await rows.first().innerText()).includes('Development'));
  eq(await rows.nth(1).locator('.faint').innerText(), 'A plugin in development with this name replaces it');
  await page.keyboard.press('Escape');
  await section('Sample dev1').click();
  await page.locator('.plugin-section h1', { hasText: 'Sample page dev1' }).waitFor({ timeout: 20000 });
  await page.evaluate(() => { window.__notReloaded = true; });
  await buildSample(join(devDir, 'dist'), 'dev2');
  await page.locator('.plugin-section h1', { hasText: 'Sample page dev2' }).waitFor({ timeout: 20000 });
  eq(await page.evaluate(() => window.__notReloaded), true);
  eq(errors, []);
});

await endHostTest(b, th, dir);
done();
