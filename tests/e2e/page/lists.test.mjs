// The list view in Chromium with a scripted bridge: the virtualised table at 30,000 rows, sort,
// filter, bulk selection, every object flow's dialog and toast, read-only clusters, denied access.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, live] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

// 30,000 pods in pieces, as the back end sends a large listing; a few objects of other kinds.
function bigLists() {
  const a = window.__answers;
  const base = a['Kube.Watch'];
  const meta = (name, namespace, uid, labels = {}) => ({ name, namespace, uid, labels, creationTimestamp: '2026-01-10T10:00:00Z' });
  window.__pods = (ns) => {
    const out = [];
    for (let i = 0; i < 30000; i++) {
      const n = `ns-${i % 10}`;
      if (ns && ns !== n) continue;
      out.push({ metadata: meta(`pod-${i}`, n, `u${i}`, { app: i % 7 === 0 ? 'web' : 'api' }), spec: { nodeName: `node-${i % 50}`, containers: [{ name: 'c' }] },
        status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: true, restartCount: i % 13, state: { running: {} } }] } });
    }
    return out;
  };
  const others = {
    deployments: [{ metadata: meta('web', 'team-a', 'd1'), spec: { replicas: 2 }, status: { readyReplicas: 2 } }, { metadata: meta('api', 'team-a', 'd2'), spec: {}, status: {} }],
    statefulsets: [{ metadata: meta('db', 'team-a', 's1'), spec: { replicas: 1 }, status: {} }],
    cronjobs: [{ metadata: meta('nightly', 'team-a', 'cj1'), spec: { schedule: '0 1 * * *', suspend: false }, status: {} }],
    nodes: [{ metadata: meta('node-1', undefined, 'n1'), spec: {}, status: { conditions: [{ type: 'Ready', status: 'True' }] } }],
    events: [{ metadata: meta('ev1', 'team-a', 'e1'), type: 'Normal', reason: 'Pulled', message: 'pulled <b>image</b>', involvedObject: { kind: 'Pod', name: 'web' } }],
  };
  a['Kube.Watch'] = (args, m) => {
    const [, gvr, ns, stream] = args;
    if (gvr.resource === 'pods') {
      const items = window.__pods(ns);
      for (let i = 0; i < items.length; i += 2000) {
        const more = i + 2000 < items.length;
        setTimeout(() => window.__fake.chan(stream.$channel, more ? { type: 'SYNC', items: items.slice(i, i + 2000), more } : { type: 'SYNC', items: items.slice(i) }), 5 + i / 200);
      }
      window.__podChannel = stream.$channel;
      return window.__fake.PENDING;
    }
    if (others[gvr.resource]) {
      (window.__chan ??= {})[gvr.resource] = stream.$channel;
      setTimeout(() => window.__fake.chan(stream.$channel, { type: 'SYNC', items: others[gvr.resource].map((o) => ({ ...o, metadata: { ...o.metadata, namespace: o.metadata.namespace && (ns || o.metadata.namespace) } })) }), 5);
      return window.__fake.PENDING;
    }
    return base(args, m);
  };
  // Kept across a reload, as the cluster's rules would be.
  const denied = () => JSON.parse(sessionStorage.getItem('denied') ?? '[]');
  a['Kube.Can'] = ([, checks]) => checks.map((c) => !denied().includes(`${c.verb} ${c.resource}`));
  window.__failDelete = new Set();
  a['Kube.Delete'] = ([, , , name]) => {
    if (window.__failDelete.has(name)) throw new Error('pods "' + name + '" is forbidden');
    return null;
  };
  a['Kube.Impact'] = ([, req]) => [{ severity: 'warning', text: `impact of ${req.action} ${req.name}${req.replicas ? ' to ' + req.replicas : ''}` }];
  for (const m of ['Kube.Scale', 'Kube.Restart', 'Kube.Cordon', 'Kube.SetSuspended']) a[m] = () => null;
  a['Kube.Drain'] = () => ['team-a/p1', 'team-a/p2'];
  a['Kube.TriggerCronJob'] = () => 'nightly-manual-x1';
  a['Kube.List'] = () => {
    throw new Error('the server could not find the requested resource');
  };
}

await openApp(page, server.url, bigLists);
await page.waitForSelector('.home');
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);
const wait = async (fn, what, ms = 8000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
};
const clearCalls = () => page.evaluate(() => (window.__fake.calls.length = 0));
const rowNames = () => page.locator('.tbody .tr .td.name').allInnerTexts();
const toastTitles = () => page.locator('.toast-title').allInnerTexts();
const dismissToasts = () => page.evaluate(() => document.querySelectorAll('.toast .icon-btn').forEach((b) => b.click()));
const confirmTitle = () => page.locator('.modal-title').innerText();

await step('30,000 pods: only the rows in view plus 8 each side are in the page', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.waitForSelector('.sidebar');
  // All namespaces.
  await page.getByTitle('Namespace', { exact: true }).click();
  await page.locator('.ns-item', { hasText: 'All namespaces' }).click();
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, () => document.querySelector('.list-count')?.textContent === '30000', undefined, 30000);
  // Every row in view drawn: a table's first showing draws them in two frames.
  await until(page, () => document.querySelectorAll('.tbody .tr').length === Math.ceil((document.querySelector('.table').clientHeight - 30) / 36) + 8);
  const geo = await page.evaluate(() => {
    const t = document.querySelector('.table');
    return { view: t.clientHeight - 30, rows: document.querySelectorAll('.tbody .tr').length, body: document.querySelector('.tbody').offsetHeight };
  });
  eq(geo.rows, Math.ceil(geo.view / 36) + 8, 'rows at the top');
  eq(geo.body, 30000 * 36, 'the body is as tall as all rows');
  eq((await rowNames()).slice(0, 3), ['pod-0', 'pod-1', 'pod-2'], 'name order, numbers in natural order');
  eq(await page.locator('.list-scope').innerText(), 'all namespaces');
  // Scrolled to the middle: 8 rows above the view, 8 below.
  await page.evaluate(() => { const t = document.querySelector('.table'); t.scrollTop = 15000 * 36; t.dispatchEvent(new Event('scroll')); });
  await until(page, () => document.querySelector('.tbody .tr .td.name')?.textContent === 'pod-14992');
  const n = await page.locator('.tbody .tr').count();
  assert(n <= Math.ceil(geo.view / 36) + 17 && n >= Math.ceil(geo.view / 36) + 16, `rows in the middle: ${n}`);
  await page.evaluate(() => { const t = document.querySelector('.table'); t.scrollTop = 0; t.dispatchEvent(new Event('scroll')); });
  await until(page, () => document.querySelector('.tbody .tr .td.name')?.textContent === 'pod-0');
});

await step('a table\'s first showing: half the rows in view, then the rest; a short list in the click, before any frame', async () => {
  // The rows of the list opened, counted at each change of the page from the click on, with
  // the frames drawn since the click.
  const counts = (name) => page.evaluate((n) => new Promise((resolve) => {
    const rows = () => document.querySelectorAll(`.list[data-list="${n.toLowerCase()}"] .tbody .tr`).length;
    const seen = [[rows(), 0]];
    let frames = 0;
    const frame = () => { frames++; requestAnimationFrame(frame); };
    requestAnimationFrame(frame);
    const mo = new MutationObserver(() => {
      if (rows() !== seen[seen.length - 1][0]) seen.push([rows(), frames]);
    });
    mo.observe(document.body, { childList: true, subtree: true });
    [...document.querySelectorAll('.side-item')].find((e) => e.textContent.trim() === n).click();
    setTimeout(() => { mo.disconnect(); resolve(seen); }, 1500);
  }), name);
  try {
    // Listed once, so that the next showing has them at hand.
    await counts('Deployments');
    await counts('Pods');
    eq(await counts('Deployments'), [[0, 0], [2, 0]], 'two listed deployments drawn in the click, before any frame');
  } finally {
    const seen = (await counts('Pods')).map(([n]) => n);
    const view = await page.evaluate(() => document.querySelector('.table').clientHeight - 30);
    const all = Math.ceil(view / 36) + 8;
    eq(seen, [0, Math.ceil(all / 2), all], 'pods: none, half, all');
  }
});

await step('a list\'s selection and sort stay with its kind', async () => {
  await page.locator('.tbody .tr').first().locator('input[type="checkbox"]').check();
  await page.locator('.th [data-column="restarts"]').click();
  await until(page, () => document.querySelector('.list-bulk')?.textContent.includes('1 selected'));
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => document.querySelector('.list[data-list="deployments"] .tbody .tr'));
  eq(await page.locator('.list-bulk').count(), 0, 'no selection in deployments');
  eq(await page.locator('.th [aria-sort]').getAttribute('data-column'), 'name', 'deployments by name');
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, () => document.querySelectorAll('.list[data-list="pods"] .tbody .tr').length > 20);
  eq(await page.locator('.th [aria-sort]').getAttribute('data-column'), 'name', 'pods by name again');
});

await step('sorting: a header sorts ascending, again descending; numbers compare as numbers', async () => {
  await page.locator('.th [data-column="name"]').click();
  eq((await rowNames())[0], 'pod-29999', 'descending by name in natural order');
  await page.locator('.th [data-column="restarts"]').click();
  eq(await page.locator('.th [data-column="restarts"]').getAttribute('aria-sort'), 'ascending');
  const first = await page.locator('.tbody .tr').first().locator('.td').nth(5).innerText();
  eq(first, '0', 'fewest restarts first');
  eq((await rowNames())[0], 'pod-0', 'ties by name');
  await page.locator('.th [data-column="restarts"]').click();
  eq(await page.locator('.tbody .tr').first().locator('.td').nth(5).innerText(), '12', 'most restarts first');
  await page.locator('.th [data-column="name"]').click();
});

await step('filter: label tests and words; the count shows shown / total; matches are marked as text', async () => {
  const filter = page.locator('[data-list-filter]');
  eq(await filter.getAttribute('placeholder'), 'Filter pods…  (app=web)');
  await filter.fill('APP=web');
  await until(page, () => document.querySelector('.list-count')?.textContent === '4286 / 30000');
  await filter.fill('app=');
  await until(page, () => document.querySelector('.list-count')?.textContent === '30000');
  await filter.fill('pod-1234 node-34');
  await until(page, () => document.querySelector('.list-count')?.textContent === '1 / 30000');
  eq(await rowNames(), ['pod-1234']);
  eq(await page.locator('.tbody mark').first().innerText(), 'pod-1234');
  await filter.fill('nothing-like-this');
  await until(page, () => document.querySelector('.list-count')?.textContent === '0 / 30000');
  await page.getByRole('button', { name: 'Clear the filter' }).click();
  await until(page, () => document.querySelector('.list-count')?.textContent === '30000');
});

await step('bulk delete of 15 pods: 12 labels and "…and 3 more", impact for 5, force box; 2 fail and stay selected', async () => {
  await page.locator('[data-list-filter]').fill('ns-3');
  await until(page, () => document.querySelector('.list-count')?.textContent === '3000 / 30000');
  const boxes = page.locator('.tbody .tr input[type=checkbox]');
  for (let i = 0; i < 15; i++) await boxes.nth(i).check();
  eq(await page.locator('.list-bulk .small').innerText(), '15 selected');
  const picked = (await rowNames()).slice(0, 15);
  await page.evaluate((names) => names.forEach((n) => window.__failDelete.add(n)), [picked[3], picked[9]]);
  await clearCalls();
  await page.locator('.list-bulk').getByRole('button', { name: 'Delete' }).click();
  eq(await confirmTitle(), 'Delete 15 Pods?');
  const msg = await page.locator('.confirm-message').innerText();
  eq(msg.split('\n').length, 13, 'twelve labels and one more line');
  eq(msg.split('\n')[0], `ns-3/${picked[0]}`);
  eq(msg.split('\n')[12], '…and 3 more');
  await page.getByText('Force (no grace period)').check();
  await until(page, () => document.querySelectorAll('.impact-item').length === 5);
  eq((await named('Kube.Impact')).length, 5, 'impact asked for the first 5');
  assert((await page.locator('.impact-item').first().innerText()).startsWith(`${picked[0]}: impact of delete`), 'prefixed finding');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Could not delete 2 of 15'));
  const del = await named('Kube.Delete');
  eq(del.length, 15);
  eq(del.every((a) => a[4] === true), true, 'forced');
  const detail = await page.locator('.toast-bad .toast-detail').innerText();
  assert(detail.includes(`${picked[3]}: pods "${picked[3]}" is forbidden`), detail);
  eq(await page.locator('.list-bulk .small').innerText(), '2 selected');
  await page.getByRole('button', { name: 'Clear selection' }).click();
  await dismissToasts();
});

await step('deleting one pod from its row: title, message and toast', async () => {
  await page.locator('[data-list-filter]').fill('pod-13');
  await until(page, () => document.querySelector('.tbody .tr .td.name')?.textContent === 'pod-13');
  await page.locator('.tbody .tr').first().getByRole('button', { name: 'Delete' }).click();
  eq(await confirmTitle(), 'Delete Pod pod-13?');
  eq(await page.locator('.confirm-message').innerText(), 'ns-3/pod-13 will be deleted from the cluster.');
  await until(page, () => document.querySelector('.impact-item')?.textContent === 'impact of delete pod-13');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Deleted ns-3/pod-13'));
  await dismissToasts();
  await page.locator('[data-list-filter]').fill('');
});

const menuOn = async (name, item) => {
  await page.locator('.tbody .tr', { has: page.locator('.td.name', { hasText: new RegExp(`^${name}$`) }) }).click({ button: 'right' });
  await page.waitForSelector('.menu');
  if (item) await page.locator('.menu-item', { hasText: item }).click();
};
const menuLabels = () => page.locator('.menu-item').allInnerTexts();

await step('scale: 2.5 is refused and sends nothing; 3 scales with impact for 3', async () => {
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  await clearCalls();
  await menuOn('api', 'Scale…');
  eq(await confirmTitle(), 'Scale api');
  eq(await page.locator('.confirm .input').inputValue(), '1', 'unset replicas read as 1');
  await page.locator('.confirm .input').fill('2.5');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Replicas must be a whole number, 0 or more'));
  eq(await named('Kube.Scale'), [], 'nothing sent');
  await dismissToasts();
  await menuOn('web', 'Scale…');
  await page.locator('.confirm .input').fill('-4');
  eq(await page.locator('.confirm .input').inputValue(), '0', 'clamped at 0');
  await page.locator('.confirm .input').fill('3');
  await until(page, () => document.querySelector('.impact-item')?.textContent === 'impact of scale web to 3');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Scaled web to 3'));
  eq((await named('Kube.Scale'))[0].slice(1), [{ group: 'apps', version: 'v1', resource: 'deployments' }, 'team-a', 'web', 3]);
  eq((await named('Kube.Impact')).at(-1)[1], { action: 'scale', kind: 'Deployment', namespace: 'team-a', name: 'web', replicas: 3 });
  await dismissToasts();
});

await step('restart: its dialog and toast', async () => {
  await menuOn('web', 'Restart');
  eq(await confirmTitle(), 'Restart web?');
  eq(await page.locator('.confirm-message').innerText(), 'Its pods are replaced, as with kubectl rollout restart.');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Restarting web'));
  await dismissToasts();
});

await step('a missing impact analysis leaves the dialog working', async () => {
  await page.evaluate(() => delete window.__answers['Kube.Impact']);
  await menuOn('web', 'Restart');
  await until(page, () => document.querySelector('.impact-error')?.textContent.includes('Kube.Impact'));
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Restarting web'));
  await dismissToasts();
});

await step('cron jobs: run now and suspend', async () => {
  await page.locator('.side-item', { hasText: 'CronJobs' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 1);
  await menuOn('nightly');
  eq((await menuLabels()).filter((l) => ['Run now', 'Suspend', 'Resume'].includes(l)), ['Run now', 'Suspend']);
  await page.locator('.menu-item', { hasText: 'Run now' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Started job nightly-manual-x1'));
  await menuOn('nightly', 'Suspend');
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Suspended nightly'));
  eq((await named('Kube.SetSuspended')).at(-1).slice(1), ['team-a', 'nightly', true]);
  await dismissToasts();
});

await step('nodes: cordon and drain', async () => {
  await page.locator('.side-item', { hasText: 'Nodes' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 1);
  await menuOn('node-1', 'Cordon');
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Cordoned node-1'));
  eq((await named('Kube.Cordon')).at(-1).slice(1), ['node-1', true]);
  await menuOn('node-1', 'Drain…');
  eq(await confirmTitle(), 'Drain node-1?');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Drained node-1'));
  assert((await toastTitles()).includes('Draining node-1…'), 'info toast first');
  eq(await page.locator('.toast-ok .toast-detail').last().innerText(), '2 pods evicted');
  await dismissToasts();
});

await step('the events list has no check boxes, no delete and no create; cluster text renders as text', async () => {
  await page.locator('.side-item', { hasText: 'Events' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 1);
  eq(await page.locator('.tbody input[type=checkbox]').count(), 0);
  eq(await page.getByRole('button', { name: 'Create' }).count(), 0);
  eq(await page.locator('.tbody .tr button[aria-label="Delete"]').count(), 0);
  eq(await page.locator('.tbody b').count(), 0, 'no markup from a message');
  assert((await page.locator('.tbody .tr').innerText()).includes('pulled <b>image</b>'), 'the message as text');
});

await step('the create dialog: the kind\'s template, the template chooser, Apply with its result and its error', async () => {
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  await page.getByRole('button', { name: 'Create' }).click();
  eq(await page.locator('.modal-title').innerText(), 'Create or apply resources');
  assert((await page.locator('.create-hint').innerText()).includes('go into default;'), 'all namespaces: default in the hint');
  const doc = () => page.locator('.cm-content').innerText();
  await until(page, () => document.querySelector('.cm-content')?.textContent.includes('kind: Deployment'));
  assert((await doc()).includes('namespace: default'), 'the template in default');
  assert((await doc()).includes('image: nginx:1.27'), 'the template text');
  eq((await page.locator('.create-template option').allInnerTexts()).slice(0, 4), ['Start from a template…', 'Deployment', 'Service', 'Pod']);
  await page.locator('.create-template').selectOption('Secret');
  await until(page, () => document.querySelector('.cm-content')?.textContent.includes('password: fill-this'));
  await page.evaluate(() => {
    let n = 0;
    window.__answers['Kube.Apply'] = ([, text, ns]) => {
      if (n++ === 0) throw new Error('error parsing YAML: line 3: mapping values are not allowed');
      window.__applied = { text, ns };
      return ['secret/my-secret created'];
    };
  });
  await page.locator('[data-apply]').click();
  await until(page, () => document.querySelector('.create-error')?.textContent.includes('mapping values'));
  eq(await page.locator('.modal-title').count(), 1, 'the dialog stays for correction');
  await page.locator('.cm-content').click();
  await page.keyboard.press('Control+s');
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Applied'));
  eq(await page.locator('.modal-title').count(), 0, 'closed after applying');
  const applied = await page.evaluate(() => window.__applied);
  eq(applied.ns, '', 'all namespaces: the back end picks default');
  assert(applied.text.includes('kind: Secret'), 'the edited text is applied');
  await dismissToasts();
});

await step('the YAML tab: dirty, changed in the cluster, the planned diff, saved; data that holds "resourceVersion: 1" does not reload', async () => {
  await page.evaluate(() => {
    window.__rv = '5';
    window.__answers['Kube.GetYAML'] = () => `apiVersion: apps/v1\ndata:\n  note: "resourceVersion: 1"\nkind: Deployment\nmetadata:\n  name: web\n  namespace: team-a\n  resourceVersion: "${window.__rv}"\nspec:\n  replicas: 2\n`;
    window.__answers['Kube.PlanApply'] = () => [{ action: 'update', kind: 'Deployment', namespace: 'team-a', name: 'web', before: 'replicas: 2\n', after: 'replicas: 4\n' }];
    window.__answers['Kube.Apply'] = () => ['deployment.apps/web configured'];
  });
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  await menuOn('web', 'Edit YAML');
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Edit and save to apply to the cluster');
  // The live object at the loaded version: no reload, however often it is seen.
  const live = (rv) => page.evaluate((v) => window.__fake.chan(window.__chan.deployments, { type: 'MODIFIED', object: { metadata: { name: 'web', namespace: 'team-a', uid: 'd1', resourceVersion: v }, spec: { replicas: 2 }, status: {} } }), rv);
  await live('5');
  await new Promise((r) => setTimeout(r, 300));
  eq((await named('Kube.GetYAML')).length, 1, 'loaded once');
  // Without edits a new version reloads by itself.
  await page.evaluate(() => (window.__rv = '6'));
  await live('6');
  await wait(async () => (await named('Kube.GetYAML')).length === 2, 'a silent reload');
  eq(await page.getByRole('button', { name: 'Save' }).isDisabled(), true, 'nothing to save yet');
  await page.locator('.yaml-tab .cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('# edited');
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Unsaved changes');
  await live('7');
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'The object changed in the cluster since you started editing.');
  eq((await named('Kube.GetYAML')).length, 2, 'the edits are kept');
  await page.locator('[data-save]').click();
  eq(await page.locator('.modal-title').innerText(), 'Save Deployment web?');
  eq(await page.locator('.confirm-message').innerText(), 'These are the changes the cluster will get.');
  assert((await page.locator('.confirm-diff-head').innerText()).includes('Deployment team-a/web'), 'the diff head');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Saved'));
  const applied = (await named('Kube.Apply')).at(-1);
  assert(applied[1].endsWith('# edited'), 'the edited text is applied');
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Edit and save to apply to the cluster');
  // A text that plans no change.
  await page.evaluate(() => (window.__answers['Kube.PlanApply'] = () => [{ action: 'unchanged', kind: 'Deployment', namespace: 'team-a', name: 'web' }]));
  await page.locator('.yaml-tab .cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' ');
  await page.keyboard.press('Control+s');
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Nothing to save'));
  await page.getByRole('button', { name: 'Discard' }).click();
  await page.locator('.details-head').getByRole('button', { name: 'Close' }).click();
  await dismissToasts();
});

await step('denied access disables Delete and Create with the hint, and hides the row action', async () => {
  await page.evaluate(() => sessionStorage.setItem('denied', JSON.stringify(['delete deployments', 'create deployments'])));
  // A fresh page: the hints are asked again.
  await page.reload();
  await page.waitForSelector('.sidebar');
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  await until(page, () => document.querySelector('.list-head .btn-primary')?.disabled === true);
  eq(await page.locator('.list-head .btn-primary').getAttribute('title'), 'Your access to this cluster does not allow this');
  eq(await page.locator('.tbody .tr button[aria-label="Delete"]').count(), 0);
  await menuOn('web');
  const del = page.locator('.menu-item', { hasText: 'Delete…' });
  eq(await del.isDisabled(), true);
  eq(await del.getAttribute('title'), 'Your access to this cluster does not allow this');
  await page.keyboard.press('Escape');
  const cans = await named('Kube.Can');
  assert(cans.every((a) => new Set(a[1].map((c) => JSON.stringify(c))).size === a[1].length), 'no check asked twice in one call');
});

await step('a read-only cluster: no writes in the list or the menu', async () => {
  await page.keyboard.press('Control+2');
  await until(page, (n) => document.querySelector('.tb-cluster')?.textContent === n, live.name);
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  eq(await page.locator('.tbody input[type=checkbox]').count(), 0);
  eq(await page.getByRole('button', { name: 'Create' }).count(), 0);
  await menuOn('web');
  const labels = await menuLabels();
  for (const l of ['Scale…', 'Restart', 'Edit YAML', 'Delete…']) assert(!labels.includes(l), `no ${l}: ${labels}`);
  eq(labels.at(-1), 'View YAML');
  await page.keyboard.press('Escape');
});

eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
