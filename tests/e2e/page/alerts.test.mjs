// Alerts in the title bar, in Chromium with a scripted bridge: the watch switch and its
// toasts, the bell and its list (pause, hide, errors, test notification) and objects
// opened from the list and from "open-object".
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, eu] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function alerts() {
  const a = window.__answers;
  const at = (min) => new Date(Date.now() - min * 60_000).toISOString();
  window.__state = { targets: [], alerts: [], pausedUntil: '', errors: {}, syncing: [] };
  window.__push = () => window.__fake.emit('alerts:changed', JSON.parse(JSON.stringify(window.__state)));
  window.__problems = (cluster) => [
    { id: `${cluster}|Pod|team-a|web-7f9c-abcde|web|CrashLoopBackOff`, cluster, clusterName: 'kind-dev', kind: 'Pod', namespace: 'team-a', name: 'web-7f9c-abcde', container: 'web', reason: 'CrashLoopBackOff', message: 'container web exited with code 1 (Error), 3 restarts', severity: 'critical', since: at(5) },
    { id: `${cluster}|Deployment|team-a|api||ReplicaFailure`, cluster, clusterName: 'kind-dev', kind: 'Deployment', namespace: 'team-a', name: 'api', reason: 'ReplicaFailure', message: 'quota', severity: 'warning', since: at(9) },
  ];
  a['Alerts.State'] = () => window.__state;
  a['Alerts.SetWatched'] = ([c, ns, on]) => {
    if (window.__failWatch) throw new Error('could not save the settings: disk full');
    const s = window.__state;
    s.targets = s.targets.filter((t) => !(t.cluster === c && t.namespace === ns));
    if (on) s.targets.push({ cluster: c, namespace: ns });
    setTimeout(window.__push, 0);
    return null;
  };
  a['Alerts.Pause'] = ([m]) => { window.__state.pausedUntil = new Date(Date.now() + m * 60_000).toISOString(); setTimeout(window.__push, 0); return null; };
  a['Alerts.Resume'] = () => { window.__state.pausedUntil = ''; setTimeout(window.__push, 0); return null; };
  a['Alerts.Mute'] = ([id]) => { window.__state.alerts = window.__state.alerts.filter((x) => x.id !== id); setTimeout(window.__push, 300); return null; };
  a['Alerts.TestNotification'] = () => { if (window.__noNotify) throw new Error('this build cannot show notifications'); return null; };
  a['Alerts.Changes'] = () => [];
}

await openApp(page, server.url, alerts);
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);
const toastText = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | '));

await step('no bell while nothing is watched; the switch names the namespace', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.waitForSelector('.tb-watch');
  eq(await page.locator('.icon-btn.bell').count(), 0, 'no bell');
  const sw = page.locator('.tb-watch');
  eq(await sw.innerText(), 'Watch');
  eq(await sw.getAttribute('title'), 'Watch namespace team-a: get a notification when pods crash, run out of memory or fail to pull images, rollouts get stuck');
});

await step('watching shows the toast, the switch turns on and the bell comes', async () => {
  await page.locator('.tb-watch').click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Watching team-a in kind-dev'));
  assert((await toastText()).includes("You'll get a notification when something breaks, also with the window closed."), 'toast text');
  eq((await named('Alerts.SetWatched')).at(-1), [dev.id, 'team-a', true]);
  await page.waitForSelector('.tb-watch.on');
  eq(await page.locator('.tb-watch').innerText(), 'Watching');
  eq(await page.locator('.tb-watch').getAttribute('title'), 'Stop watching namespace team-a');
  await page.waitForSelector('.icon-btn.bell');
  eq(await page.locator('.icon-btn.bell').getAttribute('title'), 'Watched namespaces are healthy');
});

await step('a failed change of the watchlist shows its error; turning off shows nothing', async () => {
  await page.evaluate(() => { window.__failWatch = true; });
  await page.locator('.tb-watch').click();
  await until(page, () => document.body.textContent.includes('Could not change the watchlist'));
  assert((await toastText()).includes('disk full'), 'error text');
  await page.waitForSelector('.tb-watch.on');
  await page.evaluate(() => { window.__failWatch = false; });
});

await step('problems: badge, classes, the list in order, errors and the footer', async () => {
  await page.evaluate((eu) => {
    window.__state.alerts = window.__problems(window.__state.targets[0].cluster);
    window.__state.targets.push({ cluster: eu, namespace: '' });
    window.__state.errors = { [eu]: 'pods is forbidden: User "u" cannot list resource "pods"' };
    window.__push();
  }, eu.id);
  await page.waitForSelector('.icon-btn.bell.bad');
  eq(await page.locator('.bell-count').innerText(), '2');
  eq(await page.locator('.icon-btn.bell').getAttribute('title'), '2 problems in watched namespaces');
  await page.locator('.icon-btn.bell').click();
  await page.waitForSelector('.bell-list');
  eq(await page.locator('.bell-title').innerText(), '2 problems');
  const rows = page.locator('.bell-row');
  eq(await rows.count(), 3);
  eq(await rows.nth(0).getAttribute('class'), 'bell-row critical');
  const first = await rows.nth(0).innerText();
  for (const want of ['CrashLoopBackOff', 'pod/team-a/web-7f9c-abcde (web)', 'exited with code 1']) assert(first.includes(want), `${want} in ${first}`);
  // Drawn some seconds after the alert's time was set on a busy machine: 5m, 5m1s, …
  assert(/kind-dev · 5m(\d+s)? ago/.test(first), `the cluster and the age in ${first}`);
  assert((await rows.nth(1).innerText()).includes('deployment/team-a/api'), 'second row');
  assert((await rows.nth(2).innerText()).includes('Cannot watch eu-live'), 'error row');
  eq(await page.locator('.bell-foot span').innerText(), 'Watching kind-dev/team-a, eu-live');
});

await step('pause and resume switch the link and the icon', async () => {
  await page.getByRole('button', { name: 'Pause for 1 hour' }).click();
  await page.getByRole('button', { name: 'Resume notifications' }).waitFor();
  eq((await named('Alerts.Pause')).at(-1), [60]);
  await page.getByRole('button', { name: 'Resume notifications' }).click();
  await page.getByRole('button', { name: 'Pause for 1 hour' }).waitFor();
  eq((await named('Alerts.Resume')).length, 1);
});

await step('hide mutes the alert; it leaves the list with the next state', async () => {
  await page.locator('.bell-row').nth(1).getByRole('button', { name: 'Hide' }).click();
  const muted = (await named('Alerts.Mute')).at(-1)[0];
  eq(muted, `${dev.id}|Deployment|team-a|api||ReplicaFailure`);
  eq(await page.locator('.bell-row').count(), 3, 'still there until the state comes');
  await until(page, () => document.querySelectorAll('.bell-row').length === 2);
  eq(await page.locator('.bell-title').innerText(), '1 problem');
});

await step('test notification: success and failure toasts', async () => {
  await page.getByRole('button', { name: 'Test notification' }).click();
  await until(page, () => document.body.textContent.includes('Notification sent'));
  await page.evaluate(() => { window.__noNotify = true; });
  await page.getByRole('button', { name: 'Test notification' }).click();
  await until(page, () => document.body.textContent.includes('Could not show a notification'));
  assert((await toastText()).includes('this build cannot show notifications'), 'error text');
});

await step('a click on an alert closes the list and opens the pod', async () => {
  await page.locator('.bell-main').first().click();
  await until(page, () => !document.querySelector('.bell-list'));
  await page.waitForSelector('.details');
  assert((await page.locator('.details').innerText()).includes('web-7f9c-abcde'), 'pod details');
});

await step('"open-object" from a notification replaces the open details', async () => {
  await page.evaluate((c) => window.__fake.emit('open-object', { cluster: c, kind: 'Deployment', namespace: 'team-a', name: 'api' }), dev.id);
  await until(page, () => document.querySelector('.details')?.textContent.includes('api'));
  // A summary only brings its cluster up.
  await page.evaluate((c) => window.__fake.emit('open-object', { cluster: c, kind: '', namespace: '', name: '' }), eu.id);
  await until(page, (name) => document.querySelector('.tb-cluster')?.textContent === name, eu.name);
});

await step('an opened snapshot has no watch switch', async () => {
  const snap = { ...clusters[0], id: 'e5f6071829304152', name: 'snap', sourceKind: 'snapshot' };
  await page.evaluate((s) => {
    const old = window.__answers['Clusters.List'];
    window.__answers['Clusters.List'] = () => { const r = old(); r.clusters.push(s); return r; };
    window.__fake.emit('snapshot:opened', s.id);
  }, snap);
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'snap');
  eq(await page.locator('.tb-watch').count(), 0);
});

eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
