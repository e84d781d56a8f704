// The plugin host and the plugins dialog in Chromium with a scripted bridge, running the sample
// plugin as the page's Vite builds it, under the page's own Content-Security-Policy.
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';
import { buildSample } from './sample-plugin/build.mjs';

const [dev] = clusters;
const out = mkdtempSync(join(tmpdir(), 'sample-plugin-'));
const v1 = readFileSync(await buildSample(join(out, 'v1'), 'v1'), 'utf8');
const v2 = readFileSync(await buildSample(join(out, 'v2'), 'v2'), 'utf8');
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1400, height: 900 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
page.on('console', (m) => m.type() === 'error' && /^\[plugin |^plugins:/.test(m.text()) && errors.push(m.text()));

function pluginAnswers() {
  const a = window.__answers;
  const pl = (window.__pl = {
    list: [{
      id: 'tarnwick-sample-plugin', name: 'Sample plugin', version: '1.0.0', author: 'Tarnwick tests', source: 'installed',
      path: '/data/plugins/tarnwick-sample-plugin', origin: 'registry:tarnwick-sample-plugin', enabled: true,
    }],
    source: window.__sampleSource,
    settings: {},
  });
  a['Plugins.List'] = () => pl.list;
  a['Plugins.Source'] = ([id]) => {
    const p = pl.list.find((x) => x.id === id);
    if (!p?.enabled) throw new Error(`${p?.name ?? id} is turned off`);
    return pl.source;
  };
  a['Plugins.Settings'] = () => pl.settings;
  a['Plugins.SaveSettings'] = ([, s]) => { pl.settings = s; return null; };
  a['Plugins.SetEnabled'] = ([id, on]) => {
    pl.list = pl.list.map((p) => (p.id === id ? { ...p, enabled: on } : p));
    setTimeout(() => window.__fake.emit('plugins:changed', ''), 0);
    return null;
  };
}

await page.addInitScript((src) => { window.__sampleSource = src; }, v1);
await openApp(page, server.url, pluginAnswers);
await page.waitForSelector('.home');
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);

await step('the enabled plugin loads; its page sits in the sidebar group "Plugins" after the built-in sections', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.locator('.side-item', { hasText: 'Sample v1' }).waitFor();
  const heads = await page.locator('.sidebar .side-group').allTextContents();
  eq(heads[0], 'Plugins');
  await page.locator('.side-item', { hasText: 'Sample v1' }).click();
  await page.locator('.plugin-section h1', { hasText: 'Sample page v1' }).waitFor();
  assert((await page.locator('.plugin-section').innerText()).includes('namespace team-a'));
  await page.locator('.plugin-section button', { hasText: 'Clicked 0' }).click();
  await page.locator('.plugin-section button', { hasText: 'Clicked 1' }).waitFor();
  eq(await page.locator('.sample-titlebar').innerText(), 'Sample v1');
});

await step('the Overview card, the pod list column, the tab, the section and the action', async () => {
  await page.locator('.side-item', { hasText: 'Overview' }).click();
  await page.locator('.sample-card', { hasText: `Card for ${dev.id}` }).waitFor();
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  const heads = (await page.locator('.th [role=columnheader]').allTextContents()).map((h) => h.trim()).filter(Boolean);
  eq(heads.slice(-2), ['Sample', 'Age'], 'before the last column');
  assert((await page.locator('.tbody .tr').first().innerText()).includes('s-14'), 'the cell');
  await page.locator('.tbody .tr', { hasText: 'web-7f9c-abcde' }).click({ button: 'right' });
  await page.locator('.menu-item', { hasText: 'Sample action' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Sample action ran'));
  await page.locator('.tbody .tr', { hasText: 'web-7f9c-abcde' }).click();
  await page.locator('.details .sample-section', { hasText: 'Section of Pod' }).waitFor();
  await page.locator('.details [role=tab]', { hasText: 'Sample tab' }).click();
  await page.locator('.details .sample-tab', { hasText: 'Sample tab for web-7f9c-abcde' }).waitFor();
  await page.keyboard.press('Escape');
});

await step('the palette runs the plugin\'s command', async () => {
  await page.locator('.palette-button').click();
  await page.locator('.palette-field input').fill('Sample command');
  await page.locator('.palette-item', { has: page.locator('.palette-label', { hasText: /^Sample command$/ }) }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Sample command ran'));
});

await step('a development rebuild shows the new build without a reload', async () => {
  await page.locator('.side-item', { hasText: 'Sample v1' }).click();
  await page.evaluate((src) => { window.__pl.source = src; window.__fake.emit('plugins:changed', 'tarnwick-sample-plugin'); }, v2);
  await page.locator('.side-item', { hasText: 'Sample v2' }).waitFor();
  eq(await page.locator('.sample-titlebar').innerText(), 'Sample v2');
  // The section's key is the same, so the open page follows the new build.
  await page.locator('.plugin-section h1', { hasText: 'Sample page v2' }).waitFor();
});

await step('the dialog: turning off removes every item and leaves "This page\'s plugin is off"', async () => {
  await page.locator('.palette-button').click();
  await page.locator('.palette-field input').fill('Plugins…');
  await page.locator('.palette-item', { has: page.locator('.palette-label', { hasText: /^Plugins…$/ }) }).click();
  const row = page.locator('.pl-row[data-plugin="tarnwick-sample-plugin"]');
  await row.waitFor();
  const text = await row.innerText();
  assert(text.includes('by Tarnwick tests') && text.includes('from the plugin registry'), text);
  await row.getByRole('switch', { name: 'Turn off' }).click();
  await until(page, () => !document.querySelector('.sample-titlebar'));
  eq(await page.locator('.side-item', { hasText: 'Sample' }).count(), 0);
  eq(await named('Plugins.SetEnabled'), [['tarnwick-sample-plugin', false]]);
  await page.keyboard.press('Escape');
  await page.locator('.empty', { hasText: "This page's plugin is off" }).waitFor();
});

await step('turning it on again asks with the trust note; its settings view saves', async () => {
  await page.locator('.palette-button').click();
  await page.locator('.palette-field input').fill('Plugins…');
  await page.locator('.palette-item', { has: page.locator('.palette-label', { hasText: /^Plugins…$/ }) }).click();
  await page.locator('.pl-row').getByRole('switch', { name: 'Turn on' }).click();
  await page.locator('.confirm .modal-title', { hasText: 'Turn on Sample plugin?' }).waitFor();
  const msg = await page.locator('.confirm-message').innerText();
  assert(msg.startsWith('A plugin runs inside Tarnwick') && msg.endsWith('Installed from the plugin registry.'), msg);
  await page.locator('[data-confirm]').click();
  await page.locator('.sample-titlebar').waitFor();
  await page.locator('.pl-row').getByRole('button', { name: 'Settings' }).click();
  await page.getByLabel('Greeting').fill('hello');
  await page.getByRole('button', { name: 'Save greeting' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Settings saved'));
  eq(await named('Plugins.SaveSettings'), [['tarnwick-sample-plugin', { greeting: 'hello' }]]);
  await page.keyboard.press('Escape');
});

await step('the page events reached the plugin, and nothing failed', async () => {
  const seen = await page.evaluate(() => window.__sampleEvents);
  assert(seen.includes('page-changed') && seen.includes('object-opened'), JSON.stringify(seen));
  eq(errors.filter((e) => !e.includes('is not answered by this test')), []);
});

await b.close();
await server.close();
done();
