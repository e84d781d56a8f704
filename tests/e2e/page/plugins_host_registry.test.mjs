// Plugins from a registry end to end on the test host: a registry on 127.0.0.1 signed with a
// throwaway Ed25519 key by tarnwick-publish, the sample plugin packed with npm pack, installed
// through the dialog's Find tab, updated to a newer published version and removed.
// Needs TW_TESTHOST, TW_FAKEAPI and TW_PUBLISH (the programs of this build).
import { execFileSync } from 'node:child_process';
import { chmodSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, openPage, programs, startHost, startKubeFake, tempHome } from './hostenv.mjs';
import { buildSample } from './sample-plugin/build.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const [host, fakeapi, publisher] = programs('TW_TESTHOST', 'TW_FAKEAPI', 'TW_PUBLISH');
const { dir, data, env } = tempHome('page-plugins-registry-');
const K = join(dir, 'config.yaml');
const ID = 'tarnwick-sample-plugin';

// The registry's key, made for this run only; the app gets the raw public key in base64.
const key = join(dir, 'key.pem');
execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', key]);
chmodSync(key, 0o600);
const der = execFileSync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'DER']);
const publicKey = der.subarray(der.length - 32).toString('base64');

// The sample at a version, built with its label and packed as npm packs it.
async function pack(version, label) {
  const pkg = join(dir, `pkg-${version}`);
  mkdirSync(pkg);
  const manifest = JSON.parse(readFileSync(join(here, 'sample-plugin', 'package.json'), 'utf8'));
  writeFileSync(join(pkg, 'package.json'), JSON.stringify({ ...manifest, version }, null, 2));
  await buildSample(join(pkg, 'dist'), label);
  const out = join(dir, `packed-${version}`);
  mkdirSync(out);
  execFileSync('npm', ['pack', '--silent', '--pack-destination', out], { cwd: pkg, env: { ...env, npm_config_cache: join(dir, 'npm-cache') } });
  return join(out, readdirSync(out).find((f) => f.endsWith('.tgz')));
}
const served = join(dir, 'served');
const publish = (tgz) => execFileSync(publisher, ['--key', key, join(served, 'reg'), tgz], { encoding: 'utf8' });

// The registry: the served folder as it is, with a log of what was asked for.
const asked = [];
const registry = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  asked.push(path);
  const file = normalize(join(served, path));
  if (!file.startsWith(served + '/') || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  const body = readFileSync(file);
  res.writeHead(200, { 'Content-Length': body.length }).end(body);
});
await new Promise((r) => registry.listen(0, '127.0.0.1', r));
const registryURL = `http://127.0.0.1:${registry.address().port}/reg`;

const v1 = await pack('1.0.0', 'r1');
const v2 = await pack('1.1.0', 'r2');
publish(v1);

await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '3'], env);
const { th, url } = await startHost(host, data, join(dir, 'run'), {
  ...env, KUBECONFIG: K, TARNWICK_PLUGIN_REGISTRY: registryURL, TARNWICK_PLUGIN_REGISTRY_PUBLIC_KEY: publicKey,
});
const { b, page, errors } = await openPage(url, { width: 1400, height: 900 });

const section = (name) => page.locator('.sidebar .side-item', { hasText: new RegExp(`^${name}$`) }).first();
const toastSeen = (title) => until(page, (t) => [...document.querySelectorAll('.toast-title')].some((x) => x.textContent === t), title, 20000);
const dialog = page.locator('.modal', { has: page.getByRole('tab', { name: 'Find plugins' }) });
async function openPlugins() {
  await page.locator('.palette-button').click();
  await page.locator('.palette-field input').fill('Plugins…');
  await page.locator('.palette-item', { has: page.locator('.palette-label', { hasText: /^Plugins…$/ }) }).click();
  await dialog.waitFor();
}
const installedCopies = () => {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === 'package.json' && p.includes(`${ID}`)) found.push(JSON.parse(readFileSync(p, 'utf8')).version);
    }
  };
  walk(data);
  return found;
};

await step('the Find tab lists the published plugin from the registry', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1, undefined, 20000);
  await page.locator('.cluster-card[data-cluster]').click();
  await page.waitForSelector('.sidebar');
  await openPlugins();
  await dialog.getByRole('tab', { name: 'Find plugins' }).click();
  const entry = dialog.locator(`.pl-entry[data-entry="${ID}"]`);
  await entry.waitFor({ timeout: 20000 });
  eq((await entry.locator('.pl-head').innerText()).split(/\s+/).join(' '), 'Sample plugin 1.0.0');
  assert((await entry.innerText()).includes('by Tarnwick tests'), 'the author');
  assert(asked.includes('/reg/index.json'), `the index asked for: ${asked}`);
});

await step('Install asks once, then installs from the registry and turns the plugin on', async () => {
  const entry = dialog.locator(`.pl-entry[data-entry="${ID}"]`);
  await entry.getByRole('button', { name: 'Install' }).click();
  await page.locator('.confirm .modal-title', { hasText: 'Install Sample plugin 1.0.0?' }).waitFor({ timeout: 20000 });
  assert((await page.locator('.confirm-message').innerText()).startsWith("By Tarnwick tests, from Tarnwick's plugin registry."), 'the question');
  await page.locator('[data-confirm]').click();
  await toastSeen('Sample plugin 1.0.0 is installed and on');
  await entry.locator('.badge', { hasText: 'Installed' }).waitFor({ timeout: 20000 });
  assert(asked.some((p) => p.startsWith('/reg/') && p.endsWith('.tgz')), `the archive asked for: ${asked}`);
  eq(installedCopies(), ['1.0.0']);
  await dialog.getByRole('tab', { name: 'Installed' }).click();
  const row = dialog.locator(`.pl-row[data-plugin="${ID}"]`);
  eq(await row.getAttribute('data-on'), 'true');
  assert((await row.innerText()).includes('from the plugin registry'), 'the origin phrase');
  await page.keyboard.press('Escape');
});

await step('its page, title-bar item, pod column and tab show', async () => {
  await section('Sample r1').click();
  await page.locator('.plugin-section h1', { hasText: 'Sample page r1' }).waitFor({ timeout: 20000 });
  eq(await page.locator('.sample-titlebar').innerText(), 'Sample r1');
  await section('Pods').click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length > 0, undefined, 20000);
  const heads = (await page.locator('.th [role=columnheader]').allTextContents()).map((h) => h.trim()).filter(Boolean);
  eq(heads.slice(-2), ['Sample', 'Age']);
  const first = page.locator('.tbody .tr').first();
  const name = (await first.locator('.td.name').innerText()).trim();
  await first.click();
  await page.locator('.details [role=tab]', { hasText: 'Sample tab' }).click();
  await page.locator('.details .sample-tab', { hasText: `Sample tab for ${name}` }).waitFor();
  await page.keyboard.press('Escape');
});

await step('a newer published version shows as an update and installs without a question, without a reload', async () => {
  publish(v2);
  await page.evaluate(() => { window.__notReloaded = true; });
  await openPlugins();
  await dialog.getByRole('button', { name: 'Updates' }).click();
  const row = dialog.locator(`.pl-row[data-plugin="${ID}"]`);
  const update = row.getByRole('button', { name: '1.1.0' });
  await update.waitFor({ timeout: 20000 });
  await update.click();
  await toastSeen('Updated Sample plugin to 1.1.0');
  eq(await page.locator('.confirm').count(), 0, 'no question');
  await until(page, () => document.querySelector(`.pl-row[data-plugin="tarnwick-sample-plugin"] .pl-head`)?.textContent.includes('1.1.0'), undefined, 20000);
  eq(await row.getAttribute('data-on'), 'true', 'still on');
  eq(installedCopies(), ['1.1.0']);
  await page.keyboard.press('Escape');
  await section('Sample r2').waitFor({ timeout: 20000 });
  eq(await page.locator('.sample-titlebar').innerText(), 'Sample r2');
  eq(await page.evaluate(() => window.__notReloaded), true);
});

await step('Uninstall asks, then the plugin, its items and its files go', async () => {
  await openPlugins();
  const row = dialog.locator(`.pl-row[data-plugin="${ID}"]`);
  await row.getByRole('button', { name: 'Uninstall' }).click();
  await page.locator('.confirm .modal-title', { hasText: 'Uninstall Sample plugin?' }).waitFor();
  await page.locator('[data-confirm]').click();
  await until(page, (id) => !document.querySelector(`.pl-row[data-plugin="${id}"]`), ID, 20000);
  await until(page, () => !document.querySelector('.sample-titlebar'), undefined, 20000);
  eq(installedCopies(), []);
  await dialog.getByRole('tab', { name: 'Find plugins' }).click();
  const entry = dialog.locator(`.pl-entry[data-entry="${ID}"]`);
  await entry.getByRole('button', { name: 'Install' }).waitFor({ timeout: 20000 });
  eq((await entry.locator('.pl-head').innerText()).split(/\s+/).join(' '), 'Sample plugin 1.1.0');
  await page.keyboard.press('Escape');
  eq(await page.locator('.sidebar .side-item', { hasText: 'Sample' }).count(), 0);
  eq(errors, []);
});

await endHostTest(b, th, dir);
registry.close();
done();
