// The Stacks section, the run form, the job view and the stack editor in Chromium with a
// scripted Stacks service (stacks_fake.mjs).
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';
import { stackAnswers } from './stacks_fake.mjs';

const [dev, euLive, staging] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1400, height: 900 });
await b.ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

await page.clock.install();
await page.addInitScript((id) => (window.__dev = id), dev.id);
await openApp(page, server.url, stackAnswers);
await page.waitForSelector('.home');

const named = (m) => page.evaluate((x) => window.__fake.named(x), m);
const fake = (fn, arg) => page.evaluate(fn, arg);
const toastText = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | '));
const dismissToasts = () => page.evaluate(() => document.querySelectorAll('.toast .icon-btn').forEach((b) => b.click()));
const title = () => page.locator('.modal-title').first().innerText();
const closeModal = async () => {
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.modal'));
};
const cardIds = () => page.locator('.stack-card').evaluateAll((els) => els.map((e) => e.dataset.stack));
const card = (id) => page.locator(`.stack-card[data-stack="${id}"]`);
const fieldRow = (key) => page.locator(`.stack-field[data-field="${key}"]`);
const runButton = () => page.locator('.modal-foot .btn-primary');
const lastPlan = async () => (await named('Stacks.Plan')).at(-1)[1];

async function openSection(cluster) {
  await page.locator(`.rail-btn[data-cluster="${cluster.id}"]`).click();
  await page.locator('.side-item', { hasText: 'Stacks' }).click();
  await page.waitForSelector('.stacks-section .stack-card');
}

async function openForm(id) {
  await card(id).getByRole('button', { name: 'Run' }).click();
  await page.waitForSelector('.stack-run');
}

await step('the section: header, the bars of unreadable stacks and of the missing helm, tabs in order', async () => {
  await fake(() => {
    const s = window.__stacks;
    const inst = (id, name, namespace, over = {}) => ({
      id, name, namespace, status: 'installed', installed: '2026-01-10T10:00:00Z', updated: '2026-01-10T10:00:00Z',
      components: [{ name: 'loki', kind: 'helm', source: 'https://grafana.github.io/helm-charts loki', objects: 0 }, { name: 'grafana', kind: 'helm', source: 'g', objects: 0 }],
      values: {}, inCatalog: true, access: [], links: [], ...over,
    });
    const loki = s.catalog.stacks.find((x) => x.id === 'loki');
    s.installed[window.__dev] = [
      inst('loki', 'Loki logging', 'logs', { access: loki.access, links: [{ label: 'Grafana', url: 'https://grafana.example.com' }] }),
      inst('loki', 'Loki logging', 'logs2'),
      inst('pg', 'PostgreSQL', 'db', { status: 'failed', error: 'Cluster: no pod of db is ready yet' }),
      inst('gone', 'Old thing', 'old', { inCatalog: false, components: [] }),
    ];
  });
  await openSection(dev);
  const head = await page.locator('.stacks-section .list-head').innerText();
  assert(head.includes('Stacks') && head.includes('Ready-made sets of apps — logs, metrics, databases… — installed into a namespace in one go.'), head);
  eq(await page.locator('.stacks-errors').innerText(), 'Some of your stacks could not be read: broken.yaml: invalid stack: yaml: line 2 · other.yaml: give the stack a name');
  eq(await page.locator('.stacks-helm').innerText(), 'Stacks marked Helm install charts with the helm command, which is not installed: sudo snap install helm --classic. The others need nothing.');
  eq(await page.locator('.stacks-helm b').innerText(), 'Helm');
  eq(await page.getByRole('tab').allInnerTexts(), ['All', 'Logging', 'Monitoring', 'Database', 'Networking', 'Alpha', 'Other']);
  eq(await cardIds(), ['loki', 'prom', 'pg', 'pg-copy', 'valkey', 'ingress', 'mine', 'demo']);
});

await step('cards: badges, chips and their tooltips, the requirement, the count of installs', async () => {
  eq(await card('loki').locator('.badge').allInnerTexts(), ['Helm', 'Domain', 'Installed ×2']);
  eq(await card('mine').locator('.badge').allInnerTexts(), ['Yours']);
  eq(await card('pg').locator('.badge').allInnerTexts(), [], 'a failed install is not counted');
  eq(await card('loki').locator('.chip').allInnerTexts(), ['Loki', 'Grafana']);
  eq(await card('loki').locator('.chip').first().getAttribute('title'), 'Helm chart loki');
  eq(await card('pg').locator('.chip').evaluateAll((els) => els.map((e) => e.title)), ['Manifests from URLs', 'Manifest']);
  assert((await card('pg').innerText()).includes('a default storage class'), 'requires');
  await page.getByRole('tab', { name: 'Database' }).click();
  eq(await cardIds(), ['pg', 'pg-copy', 'valkey']);
  await page.getByRole('tab', { name: 'All' }).click();
});

await step('the filter "postgres" keeps matching stacks and every tab; no match offers New stack', async () => {
  await page.getByPlaceholder('Filter stacks…').fill('postgres');
  await until(page, () => document.querySelectorAll('.stack-card').length === 2);
  eq(await cardIds(), ['pg', 'pg-copy']);
  eq((await page.getByRole('tab').allInnerTexts()).length, 7);
  await page.getByPlaceholder('Filter stacks…').fill('grafana dashboards');
  eq(await cardIds(), []);
  await page.getByPlaceholder('Filter stacks…').fill('no such thing');
  eq(await page.locator('.stacks-catalogue .empty-title').innerText(), 'No stack matches');
  eq(await page.locator('.stacks-catalogue .empty-body').evaluate((e) => e.textContent), 'Make your own with New stack.');
  await page.locator('.stacks-section .filter').getByRole('button', { name: 'Clear' }).click();
  eq((await cardIds()).length, 8);
});

await step('"In this cluster": installed rows with status, counts, links, access and actions', async () => {
  const rows = page.locator('.stack-installed-row');
  eq(await rows.count(), 4);
  const loki = page.locator('.stack-installed-row[data-namespace="logs"]');
  const text = await loki.innerText();
  assert(text.includes('Loki logging') && text.includes('installed') && text.includes('2 components · updated'), text);
  eq(await loki.locator('.muted.small[title]').getAttribute('title'), 'loki: https://grafana.github.io/helm-charts loki\ngrafana: g');
  eq(await loki.locator('.stack-link').innerText(), 'grafana.example.com');
  eq(await loki.locator('.stack-link').getAttribute('title'), 'Open https://grafana.example.com in the browser');
  await loki.locator('.stack-link').click();
  await until(page, () => window.__fake.named('Kube.OpenURL').length === 1);
  eq((await named('Kube.OpenURL'))[0], ['https://grafana.example.com']);
  const failed = page.locator('.stack-installed-row[data-namespace="db"]');
  eq(await failed.locator('.badge').innerText(), 'failed');
  eq(await failed.locator('.stack-row-error').innerText(), 'Cluster: no pod of db is ready yet');
  const gone = page.locator('.stack-installed-row[data-namespace="old"]');
  eq(await gone.getByRole('button', { name: 'Change its settings and run again' }).count(), 0, 'not in the catalogue');
  eq(await loki.getByRole('button', { name: 'Change its settings and run again' }).count(), 1);
});

await step('an access button opens through a port forward; the password is copied, never shown', async () => {
  const loki = page.locator('.stack-installed-row[data-namespace="logs"]');
  await loki.getByRole('button', { name: 'Grafana', exact: true }).click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Grafana is at http://localhost:5555'));
  assert((await toastText()).includes('Through a port forward, listed in the title bar.'), await toastText());
  eq((await named('Stacks.Open'))[0], [dev.id, 'logs', 'loki', 0]);
  await dismissToasts();
  await loki.getByRole('button', { name: 'Copy the password of Grafana' }).click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Copied the password of Grafana'));
  eq(await page.evaluate(() => navigator.clipboard.readText()), 'Sup3r-Secret-pw');
  assert(!(await page.content()).includes('Sup3r-Secret-pw'), 'the password is nowhere in the page');
  await dismissToasts();
});

await step('uninstall asks with its components, Helm releases and the namespace box, then follows the job', async () => {
  const loki = page.locator('.stack-installed-row[data-namespace="logs"]');
  await loki.getByRole('button', { name: 'Uninstall' }).click();
  await page.waitForSelector('.confirm');
  eq(await page.locator('.confirm .modal-title').innerText(), 'Uninstall Loki logging from logs?');
  eq(await page.locator('.confirm-message').innerText(),
    'Its 2 components go, last first (Helm releases loki, grafana). Parts that another installed stack also has stay, and so do custom resource definitions.');
  eq(await page.locator('.confirm .check span').innerText(), 'Also delete namespace logs, with everything in it and its volumes');
  await page.locator('.confirm .check input').check();
  await page.locator('.confirm').getByRole('button', { name: 'Uninstall' }).click();
  await page.waitForSelector('.stack-job');
  const [cluster, ns, id, also] = (await named('Stacks.Uninstall'))[0];
  eq([ns, id, also], ['logs', 'loki', true]);
  eq(cluster, dev.id);
  await until(page, () => window.__stacks.follows.length === 1);
  eq(await page.evaluate(() => window.__stacks.follows[0].id), '1');
  await closeModal();
  eq(await page.evaluate(() => window.__fake.closed), [await page.evaluate(() => window.__stacks.follows[0].ch)], 'the follow channel closes with the view');
});

await step('a running job shows as a row instead of its install, with its step; a click opens it', async () => {
  await fake((c) => window.__fake.emit('stacks:changed', [{
    id: '1', cluster: c, namespace: 'logs', stack: 'loki', name: 'Loki logging', action: 'uninstall', state: 'running', started: '',
    steps: [{ name: 'grafana', title: 'grafana', status: 'done' }, { name: 'loki', title: 'loki', status: 'running' }, { name: 'record', title: 'Namespace logs', status: 'waiting' }],
  }]), dev.id);
  await page.waitForSelector('.stack-job-row');
  eq(await page.locator('.stack-job-row').innerText(), 'Loki logging\nbeing removed from\nlogs\nStep 2 of 3: loki');
  eq(await page.locator('.stack-installed-row').count(), 3, 'the changing install is not listed twice');
  eq(await page.locator('.stack-progress').getAttribute('aria-valuenow'), '1');
  await page.locator('.stack-job-row').click();
  await page.waitForSelector('.stack-job');
  eq(await title(), 'Uninstalling Loki logging');
  await closeModal();
});

await step('the end of a job toasts once and reloads the installed stacks', async () => {
  const before = (await named('Stacks.Installed')).length;
  await fake((c) => window.__fake.emit('stacks:changed', [{
    id: '1', cluster: c, namespace: 'logs', stack: 'loki', name: 'Loki logging', action: 'uninstall', state: 'done', started: '', steps: [],
  }]), dev.id);
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Loki logging removed from logs'));
  await until(page, (n) => window.__fake.named('Stacks.Installed').length > n, before);
  await until(page, () => !document.querySelector('.stack-job-row'));
  await dismissToasts();
});

await step('duplicate takes the next free copy id; delete asks first and reloads the catalogue', async () => {
  await card('pg').getByRole('button', { name: 'More' }).click();
  eq(await page.locator('.menu .menu-item').allInnerTexts(), ['Run…', 'View definition', 'Duplicate as my stack']);
  await page.getByRole('menuitem', { name: 'Duplicate as my stack' }).click();
  await page.waitForSelector('.stack-editor');
  eq(await title(), 'New stack');
  const text = await page.locator('.stack-editor .cm-content').innerText();
  assert(text.startsWith('id: pg-copy-2\nname: PostgreSQL (copy)\n'), text);
  await closeModal();
  await card('mine').click({ button: 'right' });
  eq(await page.locator('.menu .menu-item').allInnerTexts(), ['Run…', 'Edit', 'Duplicate as my stack', 'Delete']);
  eq(await page.locator('.menu .menu-sep').count(), 1);
  const loads = (await named('Stacks.Catalog')).length;
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await page.waitForSelector('.confirm');
  eq(await page.locator('.confirm .modal-title').innerText(), 'Delete the stack My tools?');
  eq(await page.locator('.confirm-message').innerText(), 'Its definition goes; what it installed in clusters stays.');
  await page.locator('.confirm').getByRole('button', { name: 'Delete' }).click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Deleted My tools'));
  eq(await named('Stacks.Delete'), [['mine']]);
  await until(page, (n) => window.__fake.named('Stacks.Catalog').length > n, loads);
  await dismissToasts();
});

await step('reading the installed stacks fails: an error box with Retry', async () => {
  await fake(() => (window.__stacks.installedError = 'Forbidden: configmaps is forbidden'));
  await page.getByRole('button', { name: 'Reload' }).click();
  await page.waitForSelector('.stacks-body .error-box');
  eq(await page.locator('.stacks-body .error-title').innerText(), 'Could not read the stacks of this cluster');
  eq(await page.locator('.stacks-body .error-message').innerText(), 'Forbidden: configmaps is forbidden');
  await fake(() => delete window.__stacks.installedError);
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.waitForSelector('.stack-installed-row');
});

await step('on a read-only cluster Run only toasts', async () => {
  await openSection(euLive);
  await card('valkey').getByRole('button', { name: 'Run' }).click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('eu-live is read-only'));
  eq(await page.locator('.modal').count(), 0);
  eq((await named('Stacks.Plan')).length, 0);
  await dismissToasts();
  await openSection(dev);
});

const ctx = { page, named, fake, toastText, dismissToasts, title, closeModal, card, fieldRow, runButton, lastPlan, openForm, openSection, dev, euLive, staging };
for (const part of ['./stacks_form.mjs', './stacks_job.mjs', './stacks_editor.mjs']) await (await import(part)).default(ctx);

await step('no page errors', async () => {
  eq(errors, []);
  eq(await page.evaluate(() => window.__pwned), undefined, 'template markup is shown, never run');
});

await b.close();
await server.close();
done();
