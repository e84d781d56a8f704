// The Changes section in Chromium with a scripted bridge: the empty state's watch offer,
// windows and filters, the unwatched-namespace line, rows and diffs, and one reload for a
// burst of "timeline:changed".
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function history() {
  const cluster = 'a1b2c3d4e5f60718';
  const a = window.__answers;
  const at = (min) => new Date(Date.now() - min * 60_000).toISOString();
  window.__targets = [];
  window.__changes = [
    { id: '5-5', time: at(1), cluster, kind: 'Deployment', namespace: 'team-a', name: 'web', type: 'updated', summary: ['image web: nginx:1.27 → nginx:1.28'], actor: 'kubectl-set', before: 'image: nginx:1.27\n', after: 'image: nginx:1.28\n' },
    { id: '4-4', time: at(2), cluster, kind: 'Pod', namespace: 'team-a', name: 'web-1', type: 'status', summary: ['container web restarted (3): Error, exit code 1'], warning: true },
    { id: '3-3', time: at(3), cluster, kind: 'Deployment', namespace: 'team-a', name: 'api', type: 'event', summary: ['BackOff: pulling image'], warning: true, actor: 'kubelet' },
    { id: '2-2', time: at(4), cluster, kind: 'ConfigMap', namespace: 'team-b', name: 'cfg', type: 'deleted', summary: ['deleted while Tarnwick was closed'], offline: true, before: 'data:\n  a: "1"\n' },
    { id: '1-1', time: at(5), cluster, kind: 'Secret', namespace: 'team-b', name: 'token', type: 'updated', summary: ['key config changed'], warning: true },
  ];
  a['Alerts.State'] = () => ({ targets: window.__targets, alerts: [], pausedUntil: '', errors: {}, syncing: [] });
  a['Alerts.SetWatched'] = ([c, ns, on]) => {
    window.__targets = window.__targets.filter((t) => !(t.cluster === c && t.namespace === ns));
    if (on) window.__targets.push({ cluster: c, namespace: ns });
    setTimeout(() => window.__fake.emit('alerts:changed', { targets: window.__targets, alerts: [], pausedUntil: '', errors: {}, syncing: [] }), 0);
    return null;
  };
  a['Alerts.Changes'] = ([q]) => window.__changes.filter((c) => !q.namespace || c.namespace === q.namespace);
}

await openApp(page, server.url, history);
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);

await step('without a watch target the section offers to watch the namespace', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.waitForSelector('.sidebar');
  await page.locator('.sidebar > .side-item', { hasText: 'Changes' }).click();
  await page.waitForSelector('.changes-section');
  assert((await page.locator('.changes-section').innerText()).includes('The timeline records what you watch'), 'empty title');
  eq((await named('Alerts.Changes')).length, 0, 'no query while nothing is watched');
  await page.getByRole('button', { name: 'Watch namespace team-a' }).click();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Watching team-a in kind-dev'));
  eq((await named('Alerts.SetWatched')).at(-1), [dev.id, 'team-a', true]);
  await page.waitForSelector('.tl-row');
});

await step('the query: namespace, since of the 24-hour window, limit 2000', async () => {
  const q = (await named('Alerts.Changes')).at(-1)[0];
  eq([q.cluster, q.namespace, q.limit], [dev.id, 'team-a', 2000]);
  assert(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(q.since), `since ${q.since}`);
  const hours = (Date.now() - Date.parse(q.since)) / 3600_000;
  assert(hours > 23.9 && hours < 24.1, `24 hours, got ${hours}`);
  await page.selectOption('select[aria-label="Window"]', '1h');
  await until(page, () => window.__fake.named('Alerts.Changes').length >= 2);
  const q2 = (await named('Alerts.Changes')).at(-1)[0];
  const h2 = (Date.now() - Date.parse(q2.since)) / 3600_000;
  assert(h2 > 0.9 && h2 < 1.1, `one hour, got ${h2}`);
});

await step('rows: tags, offline mark, actor, diff toggle', async () => {
  eq(await page.locator('.changes-count').innerText(), '3');
  const rows = page.locator('.tl-row');
  eq(await rows.count(), 3);
  assert((await rows.nth(0).innerText()).includes('by kubectl-set'), 'actor');
  eq(await rows.nth(2).locator('.badge').innerText(), 'warning', 'event shows warning');
  assert(!(await rows.nth(0).innerText()).includes('team-a/'), 'namespace hidden when one is chosen');
  await rows.nth(0).getByRole('button', { name: /Diff/ }).click();
  await page.waitForSelector('.diff');
  assert((await page.locator('.diff').innerText()).includes('nginx:1.28'), 'diff shows after');
});

await step('filters: problems and edits together, text in a summary line, no match', async () => {
  await page.getByLabel('Problems only').check();
  eq(await page.locator('.changes-count').innerText(), '2');
  await page.getByLabel('Edits only').check();
  eq(await page.locator('.changes-count').innerText(), '0');
  assert((await page.locator('.changes-body').innerText()).includes('Nothing changed last hour that matches the filters.'), 'no-match text');
  await page.getByLabel('Problems only').uncheck();
  await page.getByLabel('Edits only').uncheck();
  await page.fill('.changes-filter', 'NGINX');
  eq(await page.locator('.changes-count').innerText(), '1');
  await page.fill('.changes-filter', '');
});

await step('three timeline:changed events within 400 ms give one reload; another cluster none', async () => {
  const before = (await named('Alerts.Changes')).length;
  await page.evaluate((id) => {
    // Emitted in one task, so all three arrive before the first one's reload is due however
    // late the page's timers run (spaced emits raced the reload on a loaded machine).
    window.__fake.emit('timeline:changed', id);
    window.__fake.emit('timeline:changed', id);
    window.__fake.emit('timeline:changed', id);
    window.__fake.emit('timeline:changed', 'ffffffffffffffff');
  }, dev.id);
  await until(page, (n) => window.__fake.named('Alerts.Changes').length > n, before);
  await page.waitForTimeout(700);
  eq((await named('Alerts.Changes')).length, before + 1);
});

await step('another namespace chosen and only team-a watched: the warning line and Watch it', async () => {
  await page.getByTitle('Namespace', { exact: true }).click();
  await page.waitForSelector('.ns-picker');
  await page.locator('.ns-item', { hasText: 'team-b' }).click();
  await page.waitForSelector('.changes-unwatched');
  eq((await page.locator('.changes-unwatched').innerText()).replace(/\s+/g, ' '), 'Namespace team-b is not watched, so nothing of it is recorded. Watch it');
  assert((await page.locator('.tl-row').first().innerText()).includes('while closed'), 'offline mark');
  await page.locator('.tl-row').first().getByRole('button', { name: /Spec before/ }).waitFor();
  await page.getByRole('button', { name: 'Watch it' }).click();
  await until(page, () => !document.querySelector('.changes-unwatched'));
});

eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
