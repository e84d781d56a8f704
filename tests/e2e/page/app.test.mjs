// The page shell in Chromium with a scripted bridge: home page, workspace, bars, namespace
// picker, palette, key bindings, rail reordering, layers and Escape.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, live, staging, hidden] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
await openApp(page, server.url);
await page.waitForSelector('.home');

const named = (m) => page.evaluate((x) => window.__fake.named(x), m);
const card = (c) => page.locator(`.cluster-card[data-cluster="${c.id}"]`);

await step('home lists the visible clusters, the hidden one apart, and source errors', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 3);
  eq(await page.locator('.cc-name').allInnerTexts(), ['kind-dev', 'eu-live', 'staging']);
  assert((await page.locator('.home-head').innerText()).includes('3 clusters · switch with'), 'count line');
  eq(await page.locator('.hidden-list .section-title').innerText(), 'Hidden (1)');
  assert((await page.locator('.source-error').innerText()).startsWith('Could not read /home/u/broken.yaml: yaml: line 3'), 'source error');
  await until(page, () => document.querySelector('.cluster-card[data-cluster="c3d4e5f607182930"]')?.textContent.includes('Unreachable'));
  assert((await card(dev).innerText()).includes('v1.31.2'), 'version badge');
  assert((await card(dev).innerText()).includes('current context'), 'current context');
  assert((await card(live).innerText()).includes('READ-ONLY'), 'read-only');
  assert((await card(live).innerText()).includes('eu.yaml'), 'source label');
  assert((await card(staging).innerText()).includes('PRODUCTION'), 'production');
  assert((await card(staging).innerText()).includes('added in app'), 'stored label');
  await until(page, () => document.querySelector('.cluster-card[data-cluster="b2c3d4e5f6071829"]')?.textContent.includes('The client certificate expires in 5 days'));
  assert((await page.locator('.home > .bar').innerText()).includes('The kubeconfig of eu-live has problems'), 'health hint');
  eq((await named('Clusters.Test')).map((a) => a[0]).sort(), [dev.id, live.id, staging.id].sort(), 'hidden cluster not tested');
});

await step('opening the unreachable cluster shows its sidebar and the offline bar', async () => {
  await card(staging).click();
  await page.waitForSelector('.sidebar');
  eq((await page.locator('.sidebar > .side-item').allInnerTexts()).slice(0, 6), ['Overview', 'Changes', 'Map', 'Helm', 'Stacks', 'Runbooks']);
  await until(page, () => document.querySelector('.bar-bad')?.textContent.startsWith('Cannot reach staging: '));
  assert((await page.locator('.bar-bad').innerText()).includes('connection refused'), 'error text');
  assert(await page.locator('.titlebar.prod').isVisible(), 'red line for production');
  assert(await page.locator('.pill-prod').isVisible(), 'PRODUCTION pill');
  assert((await page.locator('.titlebar').innerText()).includes('offline'), 'offline in the title bar');
  eq((await named('Clusters.SetActive')).at(-1), [staging.id]);
  // Access Control starts collapsed, the others open.
  eq(await page.locator('.side-group:not(.sub)[aria-expanded="false"]').allInnerTexts(), ['ACCESS CONTROL']);
});

await step('the production hint: eu-live looks like production; "It isn\'t" keeps it away', async () => {
  await page.keyboard.press('Control+2');
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'eu-live');
  await page.waitForSelector('.bar-warn');
  assert((await page.locator('.bar-warn').innerText()).includes('eu-live looks like a production cluster'), 'hint text');
  await page.getByRole('button', { name: "It isn't" }).click();
  eq(await page.locator('.bar-warn').count(), 0);
  eq(await page.evaluate(() => JSON.parse(localStorage.getItem('production-hint-dismissed'))), [live.id]);
});

await step('Mod+n beyond the visible clusters does nothing and leaves the key to the page', async () => {
  await page.evaluate(() => {
    window.__prevented = [];
    window.addEventListener('keydown', (e) => e.key !== 'Control' && window.__prevented.push([e.key, e.defaultPrevented]));
  });
  await page.keyboard.press('Control+4');
  await page.keyboard.press('Control+1');
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'kind-dev');
  eq(await page.evaluate(() => window.__prevented), [['4', false], ['1', true]]);
});

await step('the namespace picker changes the list\'s namespace and the choice survives a reload', async () => {
  eq(await page.locator('.ns-current').innerText(), 'team-a', 'starts in the context namespace');
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  await page.getByTitle('Namespace', { exact: true }).click();
  await page.waitForSelector('.ns-picker');
  await until(page, () => document.querySelectorAll('.ns-item').length === 5);
  eq(await page.locator('.ns-item').allInnerTexts(), ['All namespaces', 'default', 'kube-system', 'team-a', 'team-b']);
  await page.getByPlaceholder('Find or type a namespace').fill('-b');
  eq(await page.locator('.ns-item').allInnerTexts(), ['All namespaces', 'team-b']);
  await page.keyboard.press('Enter');
  eq(await page.locator('.ns-current').innerText(), 'team-b');
  eq((await named('Clusters.SetNamespace')).at(-1), [dev.id, 'team-b']);
  await until(page, () => window.__watches.some((w) => w.resource === 'pods' && w.ns === 'team-b'));
  // With a namespace chosen the Namespace column is left out; the scope names it.
  await until(page, () => document.querySelector('.list-scope')?.textContent === 'in team-b');
  await page.reload();
  await page.waitForSelector('.sidebar');
  eq(await page.locator('.ns-current').innerText(), 'team-b', 'after reload');
  eq(await page.locator('.tb-cluster').innerText(), 'kind-dev', 'active cluster after reload');
});

await step('Mod+F focuses the list filter; a custom-resource subgroup opens on the first click, closes on the second', async () => {
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await page.keyboard.press('Control+f');
  assert(await page.locator('[data-list-filter]').evaluate((e) => e === document.activeElement), 'filter focused');
  await page.keyboard.press('Escape');
  await page.locator('.side-group.sub', { hasText: 'example.com' }).waitFor();
  eq(await page.locator('.side-item', { hasText: 'Widget' }).count(), 0, 'closed at first');
  await page.locator('.side-group.sub', { hasText: 'example.com' }).click();
  await page.locator('.side-item', { hasText: 'Widget' }).click();
  await until(page, () => document.querySelector('.list-head .page-title')?.textContent === 'Widget');
  eq(await page.evaluate(() => JSON.parse(localStorage.getItem('sidebar-collapsed'))['crd:example.com']), false);
  await page.locator('.side-group.sub', { hasText: 'example.com' }).click();
  eq(await page.locator('.side-item', { hasText: 'Widget' }).count(), 0, 'closed again');
  await page.locator('.side-item', { hasText: 'Pods' }).click();
});

await step('the palette finds a cluster, a section and an object and opens them', async () => {
  await page.keyboard.press('Control+k');
  await page.waitForSelector('.palette');
  eq((await page.locator('.palette-item').last().innerText()).startsWith('Search every cluster…'), true, 'search item last');
  await page.keyboard.type('stag');
  eq(await page.locator('.palette-item.selected .palette-label').innerText(), 'staging');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'staging');
  eq(await page.locator('.palette').count(), 0, 'closed after running');

  await page.keyboard.press('Control+1');
  await page.keyboard.press('Control+k');
  await page.keyboard.type('deploym');
  eq(await page.locator('.palette-item.selected .palette-label').innerText(), 'Deployments');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.side-item.active')?.textContent === 'Deployments');

  await page.keyboard.press('Control+k');
  await page.keyboard.type('web-7f9');
  await until(page, () => document.querySelector('.palette-item.selected .palette-label')?.textContent === 'web-7f9c-abcde');
  assert((await page.locator('.palette-item.selected .palette-hint').innerText()) === 'Pod · team-b', 'object hint');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.details');
  assert((await page.locator('.details-heading').innerText()) === 'web-7f9c-abcde' && (await page.locator('.details-ns').innerText()) === 'team-b', 'details shows the pod');

  await page.keyboard.press('Control+k');
  await page.keyboard.type('zzzzqqq');
  eq(await page.locator('.palette-item').count(), 1, 'only the search item');
  assert((await page.locator('.palette-item').innerText()).includes('Search every cluster for “zzzzqqq”'), 'search text');
  await page.keyboard.press('Control+k');
  eq(await page.locator('.palette').count(), 0, 'Mod+K closes it');
});

await step('Escape closes only the topmost layer', async () => {
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.getByTitle('Namespace', { exact: true }).click();
  await page.waitForSelector('.ns-picker');
  await page.keyboard.press('Control+k');
  await page.waitForSelector('.palette');
  await page.keyboard.press('Escape');
  eq(await page.locator('.palette').count(), 0, 'palette closed');
  eq(await page.locator('.ns-picker').count(), 1, 'popover still open');
  await page.keyboard.press('Escape');
  eq(await page.locator('.ns-picker').count(), 0, 'popover closed');
});

await step('dragging on the rail stores the new order with hidden clusters last', async () => {
  await page.keyboard.press('Control+0');
  await page.waitForSelector('.home');
  await page.locator(`.rail-btn[data-cluster="${staging.id}"]`).dragTo(page.locator(`.rail-btn[data-cluster="${dev.id}"]`));
  await until(page, () => window.__fake.named('Clusters.Reorder').length === 1);
  eq(await named('Clusters.Reorder'), [[[staging.id, dev.id, live.id, hidden.id]]]);
  await until(page, () => document.querySelector('.cc-name')?.textContent === 'staging');
  eq(await page.locator('.cc-name').allInnerTexts(), ['staging', 'kind-dev', 'eu-live']);
  await page.locator(`.rail-btn[data-cluster="${dev.id}"]`).dragTo(page.locator(`.rail-btn[data-cluster="${dev.id}"]`));
  eq((await named('Clusters.Reorder')).length, 1, 'a drop on itself calls nothing');
  await page.keyboard.press('Control+0');
  await page.waitForSelector('.home');
});

await step('the cluster menu: Remove asks first and says what happens to the kubeconfig', async () => {
  await card(live).click({ button: 'right' });
  await page.waitForSelector('.menu');
  eq(await page.locator('.menu-item').allInnerTexts(), ['Settings…', 'Reconnect', 'Hide', 'Remove from app…']);
  await page.locator('.menu-item', { hasText: 'Remove from app…' }).click();
  await page.waitForSelector('.modal.confirm');
  eq(await page.locator('.modal-title').innerText(), 'Remove eu-live?');
  eq(await page.locator('.confirm-message').innerText(), 'The app stops showing it. /home/u/clusters/eu.yaml is not changed.');
  await page.keyboard.press('Escape');
  eq((await named('Clusters.Remove')).length, 0);
});

await step('the theme switch stores the choice', async () => {
  await page.getByRole('radio', { name: 'dark' }).click();
  eq((await named('Clusters.SetTheme')).at(-1), ['dark']);
  eq(await page.getByRole('radio', { name: 'dark' }).getAttribute('aria-checked'), 'true');
});

await step('a failed first load shows only the title bar and "Could not start"', async () => {
  const { fakeBridge } = await import('./harness.mjs');
  const p2 = await b.ctx.newPage();
  await p2.addInitScript(fakeBridge);
  await p2.addInitScript(() => {
    window.__answers['Clusters.List'] = () => { throw new Error('could not read the settings: permission denied'); };
    window.__answers['Clusters.State'] = () => ({ active: '', namespaces: {}, theme: 'system' });
  });
  await p2.goto(server.url);
  await p2.waitForSelector('.start-failed');
  eq(await p2.locator('.start-failed .error-title').innerText(), 'Could not start');
  eq(await p2.locator('.start-failed .error-message').innerText(), 'could not read the settings: permission denied');
  eq(await p2.locator('.rail').count(), 0);
  assert(await p2.locator('.titlebar').isVisible(), 'title bar');
  await p2.close();
});

await step('no page errors', async () => eq(errors, []));

await b.close();
await server.close();
done();
