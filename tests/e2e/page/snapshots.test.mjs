// The snapshot and compare dialogs in Chromium with a scripted bridge.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, live, staging] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1500, height: 900 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function answers() {
  const a = window.__answers;
  a['Kube.Resources'] = () => [];
  window.__export = { path: '', objects: 52, logs: 0, bytes: 389120, skipped: null };
  a['Kube.ExportSnapshot'] = ([, ns]) => (ns === 'bad' ? Promise.reject(new Error('this is a snapshot already')) : window.__export);
  a['Kube.RevealFile'] = () => { throw new Error('no file manager'); };
  window.__compares = 0;
  a['Kube.Compare'] = ([req]) => {
    const n = ++window.__compares;
    const col = (id, found) => ({ cluster: id, clusterName: id.slice(0, 4), found, ...(found ? { yaml: `image: ${id}\n` } : {}) });
    const cols = req.clusters.map((id, i) => col(id, i > 0 || req.clusters.length === 1));
    const result = {
      columns: cols,
      rows: [
        { field: 'replicas', values: cols.map((c) => (c.found ? '2' : '')), differs: false },
        { field: 'web: image', values: cols.map((c, i) => (c.found ? `nginx:1.2${i}` : '')), differs: cols.filter((c) => c.found).length > 1 },
      ],
    };
    if (window.__masked) {
      const last = cols.length - 1;
      result.rows.push({ field: 'key password', values: cols.map((c, i) => (!c.found ? '' : i === last ? 'masked, not compared' : 'secret 0123456789ab')),
        differs: false, notCompared: true });
    }
    // The first answer is held until the test lets it go: it must not replace a later one.
    return n === 1 ? new Promise((r) => { window.__releaseFirst = () => r({ columns: [], rows: [] }); }) : result;
  };
}

await openApp(page, server.url, answers);
await page.waitForSelector('.home');
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);

await step('the snapshot dialog saves a namespace and says what it saved', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.locator('.ns-current').click();
  await page.getByText('All namespaces').first().click();
  await page.keyboard.press('Control+k');
  await page.keyboard.type('snapshot of');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.snapshot-dialog');
  const body = await page.locator('.snapshot-dialog').innerText();
  assert(body.includes('Saves what a namespace of kind-dev holds right now'), body);
  eq(await page.locator('.snapshot-dialog option').first().innerText(), 'Choose a namespace');
  const save = page.getByRole('button', { name: 'Save snapshot…' });
  eq(await save.isDisabled(), true, 'disabled without a namespace');
  await page.locator('.snapshot-dialog select').selectOption('team-a');
  // The save dialog is cancelled: the form stays, without an error.
  await save.click();
  await until(page, () => document.querySelector('.snapshot-dialog button.btn-primary:not([disabled])'));
  eq((await named('Kube.ExportSnapshot')).at(-1), [dev.id, 'team-a', { logs: true, changes: true }]);
  eq(await page.locator('.snapshot-dialog .form-error').count(), 0);
  await page.getByRole('switch', { name: 'Logs' }).uncheck();
  await page.evaluate(() => { window.__export.path = '/home/u/kind-dev-team-a-20260110-1100.tarnwick'; });
  await save.click();
  await page.waitForSelector('.snapshot-saved');
  eq(await page.locator('.snapshot-saved').innerText(), 'Saved 52 objects, 380Ki.');
  eq((await named('Kube.ExportSnapshot')).at(-1)[2], { logs: false, changes: true });
  eq(await page.locator('.snapshot-path').innerText(), '/home/u/kind-dev-team-a-20260110-1100.tarnwick');
  await page.getByRole('button', { name: 'Show in folder' }).click();
  await until(page, () => document.body.textContent.includes('Could not show the file'));
  await page.getByRole('button', { name: 'Done' }).click();
  eq(await page.locator('.snapshot-dialog').count(), 0);
});

await step('a second export reports logs, size and what was left out', async () => {
  await page.evaluate(() => { Object.assign(window.__export, { logs: 4, bytes: 1258291, skipped: ['secrets', 'roles'] }); });
  await page.keyboard.press('Control+k');
  await page.keyboard.type('snapshot of');
  await page.keyboard.press('Enter');
  await page.locator('.snapshot-dialog select').selectOption('team-b');
  await page.getByRole('button', { name: 'Save snapshot…' }).click();
  await page.waitForSelector('.snapshot-saved');
  eq(await page.locator('.snapshot-saved').innerText(), 'Saved 52 objects and the logs of 4 containers, 1.2Mi.');
  eq(await page.locator('.snapshot-skipped').innerText(), 'Left out, as your access does not allow listing them: secrets, roles.');
  await page.getByRole('button', { name: 'Done' }).click();
});

await step('the compare dialog shows the latest answer, the YAML diff where both sides exist', async () => {
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await page.waitForSelector('.tbody .tr');
  await page.locator('.tbody .tr', { has: page.locator('.td.name', { hasText: /^web$/ }) }).click({ button: 'right' });
  await page.getByText('Compare across clusters').click();
  await page.waitForSelector('.compare-dialog');
  // Toggle a chip so a second call runs while the first is still slow.
  await page.locator(`.compare-chip[data-cluster="${staging.id}"] input`).check();
  await until(page, () => document.querySelector('.compare-summary'));
  const sel = (await named('Kube.Compare')).at(-1)[0].clusters;
  eq(sel.at(-1), staging.id, 'appended at the end');
  // The held first answer arrives now and must be ignored.
  await page.evaluate(() => new Promise((r) => { window.__releaseFirst(); setTimeout(() => requestAnimationFrame(() => setTimeout(r, 0)), 0); }));
  assert((await page.locator('.compare-summary').innerText()).startsWith(`Found in ${sel.length - 1} of ${sel.length} clusters`), 'summary');
  eq(await page.locator('.compare-row.differs').count(), 1, 'only differences');
  const heads = await page.locator('.compare-col').allInnerTexts();
  assert(heads[0].includes('not found') && !heads[0].includes('YAML diff'), heads[0]);
  assert(!heads[1].includes('YAML diff') && heads[2].includes('YAML diff'), heads.join('|'));
  await page.locator('.compare-col').nth(2).getByText('YAML diff').click();
  await page.waitForSelector('.compare-diff .diff-line');
  await page.getByText('Only differences').click();
  eq(await page.locator('.compare-row[data-field]').count(), 2, 'every row');
});

await step('a value that could not be compared stays in sight under Only differences, never as a difference', async () => {
  await page.evaluate(() => { window.__masked = true; });
  const chip = page.locator(`.compare-chip[data-cluster="${staging.id}"] input`);
  await chip.uncheck();
  await chip.check();
  await page.waitForSelector('.compare-row.not-compared');
  await page.locator('.compare-summary input[type="checkbox"]').check();
  eq(await page.locator('.compare-row.differs').count(), 1, 'the image differs');
  const masked = page.locator('.compare-row.not-compared');
  eq(await masked.count(), 1, 'the masked key is listed');
  eq(await masked.getAttribute('class'), 'compare-row not-compared');
  assert((await masked.innerText()).includes('masked, not compared'), await masked.innerText());
  assert((await page.locator('.compare-summary').innerText()).includes('1 field differ'), await page.locator('.compare-summary').innerText());
  eq(await page.locator('.compare-empty').count(), 0);
  await page.evaluate(() => { window.__masked = false; });
  await page.locator('.compare-summary input[type="checkbox"]').uncheck();
});

await step('one cluster found: the table says so', async () => {
  const on = await page.locator('.compare-chip.on').evaluateAll((els) => els.map((e) => e.dataset.cluster));
  for (const id of on) await page.locator(`.compare-chip[data-cluster="${id}"] input`).uncheck();
  await page.locator(`.compare-chip[data-cluster="${live.id}"] input`).check();
  await until(page, () => document.querySelector('.compare-summary')?.textContent.includes('Found in 1 of 1 clusters'));
  eq(await page.locator('.compare-summary').innerText().then((t) => t.split('\n')[0]), 'Found in 1 of 1 clusters · 0 fields differ');
  await page.getByText('Only differences').click();
  eq(await page.locator('.compare-empty').innerText(), 'It exists in fewer than two of these clusters.');
  await page.keyboard.press('Escape');
});

await step('an opened snapshot named like production is not offered the production mark', async () => {
  const snap = {
    ...clusters[0], id: 'e5f6071829304152', name: 'prod · shop', context: 'snapshot Mar 1 09:30',
    server: 'snapshot of prod, taken Mar 1 09:30', sourceKind: 'snapshot', readOnly: true, current: false,
  };
  await page.evaluate((s) => {
    const old = window.__answers['Clusters.List'];
    window.__answers['Clusters.List'] = () => { const r = old(); r.clusters.push(s); return r; };
    window.__fake.emit('snapshot:opened', s);
  }, snap);
  await until(page, () => document.querySelector('.tb-cluster')?.textContent.includes('prod · shop'));
  await page.waitForSelector('.bar-info');
  eq(await page.locator('.bar-warn').count(), 0, 'no production hint');
  eq(await page.getByRole('button', { name: 'Mark as production' }).count(), 0);
  await page.keyboard.press('Control+k');
  await page.keyboard.type('Settings of this cluster');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.settings-dialog');
  const prod = page.locator('.settings-dialog .toggle-row', { hasText: 'Production cluster' }).locator('input');
  const ro = page.locator('.settings-dialog .toggle-row', { hasText: 'Read-only' }).locator('input');
  eq([await prod.isChecked(), await prod.isDisabled()], [false, true], 'production: off, fixed');
  eq([await ro.isChecked(), await ro.isDisabled()], [true, true], 'read-only: on, fixed');
  await page.keyboard.press('Escape');
});

await step('no page errors', async () => eq(errors, []));
await b.close();
server.close();
done();
