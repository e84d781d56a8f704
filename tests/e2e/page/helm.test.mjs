// The Helm section and the promote dialog in Chromium with a scripted bridge.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, live] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1500, height: 900 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function helmAnswers() {
  const a = window.__answers;
  const rel = (name, revision, status) => ({ name, namespace: 'team-a', revision, status, chart: 'webapp', chartVersion: `1.0.${revision}`, appVersion: '2.1', updated: '2026-01-10T10:00:00Z', description: 'Upgrade complete' });
  a['Helm.Releases'] = () => [rel('api', 2, 'failed'), rel('web', 5, 'deployed')];
  a['Helm.Release'] = ([, ns, name, r]) => {
    const rev = r || 5;
    return {
      ...rel(name, rev, rev === 5 ? 'deployed' : 'superseded'),
      values: rev === 5 ? '' : 'replicas: 2\n', allValues: rev === 5 ? '' : 'replicas: 2\n',
      manifest: `kind: ConfigMap\nmetadata:\n  name: c\ndata:\n  v: "${rev}"\n`, notes: 'Open http://web/',
      objects: [{ apiVersion: 'apps/v1', kind: 'Deployment', namespace: ns, name: 'web' }, { apiVersion: 'example.com/v1', kind: 'Gadget', namespace: ns, name: 'g' }],
      history: [5, 4, 3].map((n) => ({ revision: n, status: n === 5 ? 'deployed' : 'superseded', chartVersion: `1.0.${n}`, appVersion: '2.1', updated: '2026-01-10T10:00:00Z', description: `rev ${n}` })),
    };
  };
  a['Helm.PlanRollback'] = () => ({
    diffs: [{ kind: 'ConfigMap', namespace: 'team-a', name: 'c', action: 'update', before: 'v: "5"\n', after: 'v: "3"\n' }],
    removed: Array.from({ length: 15 }, (_, i) => `ConfigMap team-a/extra-${i}`),
    helmMissing: false,
  });
  a['Helm.Rollback'] = () => 'Rollback was a success! Happy Helming!';
  a['Kube.Resources'] = () => [];
  window.__plans = 0;
  a['Kube.PlanPromote'] = ([req], m) => {
    window.__plans++;
    const same = req.to === 'c3d4e5f607182930' && req.targetNamespace === 'team-a' && !req.images;
    const plan = {
      diffs: [{ kind: 'Deployment', namespace: req.targetNamespace, name: 'web', action: same ? 'unchanged' : 'create', before: '', after: `image: ${req.images?.web || 'nginx:1.27'}\n` }],
      containers: [{ name: 'web', image: 'nginx:1.27' }], configMaps: ['web-config'], secrets: ['web-creds'],
      notes: ['The target cluster lacks secrets the pods need: web-creds'],
    };
    if (!window.__holdPlans) return plan;
    window.__release = () => window.__fake.result(m.id, plan);
    return window.__fake.PENDING;
  };
  a['Kube.Promote'] = () => ['deployment/web created'];
}

await openApp(page, server.url, helmAnswers);
await page.waitForSelector('.home');
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);

await step('the Helm section lists the releases of the chosen namespace', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.locator('.side-item', { hasText: 'Helm' }).click();
  await until(page, () => document.querySelectorAll('.helm-table .tbody .tr').length === 2);
  eq((await named('Helm.Releases')).at(-1), [dev.id, 'team-a']);
  assert((await page.locator('.helm-list .list-head').innerText()).includes('in team-a'), 'scope');
  eq(await page.locator('.helm-table .th .td').allInnerTexts(), ['Name', 'Chart', 'App version', 'Revision', 'Status', 'Updated']);
  const row = await page.locator('[data-release="team-a/web"]').innerText();
  assert(row.includes('webapp-1.0.5') && row.includes('deployed'), row);
  await page.getByPlaceholder('Filter releases…').fill('FAILED');
  await until(page, () => document.querySelectorAll('.helm-table .tbody .tr').length === 1);
  eq(await page.locator('.helm-count').innerText(), '1');
  await page.getByLabel('Clear the filter').click();
  await until(page, () => document.querySelectorAll('.helm-table .tbody .tr').length === 2);
});

await step('a release opens beside the list with its values, manifest and history', async () => {
  await page.locator('[data-release="team-a/web"]').click();
  await page.waitForSelector('.helm-panel .helm-kv');
  assert((await page.locator('.helm-panel').innerText()).includes('Objects (2)'), 'objects');
  await page.getByRole('tab', { name: 'Values' }).click();
  eq(await page.locator('.yaml-view').innerText(), "# No values were given: the chart's defaults apply.\n");
  await page.getByRole('tab', { name: 'Manifest' }).click();
  assert((await page.locator('.helm-panel-body').innerText()).includes('What revision 5 rendered. Secret values are masked.'), 'manifest line');
  await page.getByRole('tab', { name: 'History' }).click();
  await page.waitForSelector('[data-revision="5"]');
  eq(await page.locator('[data-revision="5"] button').count(), 0, 'newest row has no buttons');
  eq(await page.locator('[data-revision="3"] button').allInnerTexts(), ['Diff', 'Roll back']);
  await page.locator('[data-revision="4"]').getByRole('button', { name: 'Diff' }).click();
  await until(page, () => document.querySelector('.helm-diff')?.textContent.includes('Revision 4 → 5'));
  assert((await page.locator('.helm-diff').innerText()).includes('Chart 1.0.4 → 1.0.5'), 'chart line');
  await page.getByRole('radio', { name: 'Manifest' }).click();
  await until(page, () => document.querySelector('.helm-diff .diff-head')?.textContent.includes('+1'));
  await page.getByRole('button', { name: 'History' }).click();
});

await step('rolling back shows the plan, the next revision and "…and 3 more"', async () => {
  await page.locator('[data-revision="3"]').getByRole('button', { name: 'Roll back' }).click();
  await page.waitForSelector('.modal .diff');
  const text = await page.locator('.modal').innerText();
  assert(text.includes('Roll web back to revision 3?'), 'title');
  assert(text.includes('Helm makes revision 6 from revision 3. These are the changes the cluster will get.'), 'message');
  assert(text.includes('ConfigMap team-a/extra-11') && !text.includes('extra-12'), '12 shown');
  assert(text.includes('…and 3 more'), 'more line');
  await page.locator('.modal').getByRole('button', { name: 'Roll back' }).click();
  await until(page, () => document.body.textContent.includes('Rolled web back to revision 3'));
  eq((await named('Helm.Rollback')).at(-1), [dev.id, 'team-a', 'web', 3]);
  await until(page, () => document.querySelectorAll('.helm-panel').length === 1 && document.querySelector('.helm-panel .helm-kv'));
});

await step('an object of a kind the cluster does not serve gives the cannot-open toast', async () => {
  await page.locator('.helm-object', { hasText: 'g' }).last().click();
  await until(page, () => document.body.textContent.includes('Tarnwick cannot open Gadget objects'));
  assert(await page.locator('.helm-panel').isVisible(), 'panel stays');
});

await step('a read-only cluster refuses the rollback before planning', async () => {
  await page.keyboard.press('Control+2');
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'eu-live');
  await page.locator('.side-item', { hasText: 'Helm' }).click();
  await page.locator('[data-release="team-a/web"]').click();
  await page.getByRole('tab', { name: 'History' }).click();
  const before = (await named('Helm.PlanRollback')).length;
  await page.locator('[data-revision="3"]').getByRole('button', { name: 'Roll back' }).click();
  await until(page, () => document.body.textContent.includes('eu-live is read-only'));
  eq((await named('Helm.PlanRollback')).length, before);
});

await step('the promote dialog plans after typing stops, sends cleared images as "" and respects read-only targets', async () => {
  await page.keyboard.press('Control+1');
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'kind-dev');
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
  await page.locator('.tbody .tr', { hasText: 'web' }).first().click({ button: 'right' });
  await page.getByText('Promote to another cluster…').click();
  await page.waitForSelector('.promote-dialog');
  // Targets: not the source, not hidden; the first writable one is chosen.
  eq(await page.locator('.promote-dialog select option').allInnerTexts(), ['eu-live (read-only)', 'staging (production)']);
  eq(await page.locator('.promote-dialog select').inputValue(), 'c3d4e5f607182930');
  await page.waitForSelector('.promote-dialog .diff-list');
  assert((await page.locator('.modal-foot').innerText()).includes('staging already has it as it is'), 'unchanged line');
  assert(await page.getByRole('button', { name: 'Promote' }).isDisabled(), 'nothing to promote');
  const n0 = await page.evaluate(() => window.__plans);
  // Typed by the page's own timers, 60 ms apart: each keystroke's timer is due before the
  // plan's wait, however late a loaded machine runs them (driver keystrokes could lag past it).
  await page.evaluate(async () => {
    const input = document.querySelector('.promote-to input');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    for (const v of ['s', 'st', 'sta', 'stag', 'stage']) {
      set.call(input, v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => setTimeout(r, 60));
    }
  });
  await until(page, () => window.__fake.named('Kube.PlanPromote').at(-1)?.[0].targetNamespace === 'stage');
  eq(await page.evaluate(() => window.__plans), n0 + 1, 'one plan after the typing');
  await page.locator('[data-container="web"]').fill('');
  await until(page, () => window.__fake.named('Kube.PlanPromote').at(-1)?.[0].images?.web === '');
  eq(await page.locator('[data-container="web"]').inputValue(), '');
  assert((await page.locator('.promote-dialog').innerText()).includes('The target cluster lacks secrets the pods need: web-creds'), 'note');
  assert((await page.locator('.promote-dialog').innerText()).includes('Bring its secrets, values included'), 'secret switch');
  await page.locator('.promote-dialog select').selectOption(live.id);
  await until(page, () => window.__fake.named('Kube.PlanPromote').at(-1)?.[0].to === 'b2c3d4e5f6071829');
  await until(page, () => document.querySelector('.modal-foot')?.textContent.includes('1 object change in eu-live'));
  const btn = page.getByRole('button', { name: 'Promote' });
  assert(await btn.isDisabled(), 'read-only target');
  eq(await btn.getAttribute('title'), 'eu-live is read-only');
  eq((await named('Kube.Promote')).length, 0);
});

await step('promoting to a production cluster asks for its name first', async () => {
  await page.locator('.promote-dialog select').selectOption('c3d4e5f607182930');
  await until(page, () => document.querySelector('.modal-foot')?.textContent.includes('1 object change in staging'));
  // While the new image is being planned the old plan stays in view, but cannot be promoted.
  await page.evaluate(() => { window.__holdPlans = true; window.__release = null; });
  await page.locator('[data-container="web"]').fill('nginx:2');
  await until(page, () => !!window.__release);
  assert(await page.getByRole('button', { name: 'Promote' }).isDisabled(), 'promote waits for the new plan');
  await page.evaluate(() => { window.__holdPlans = false; window.__release(); });
  await until(page, () => [...document.querySelectorAll('.promote-dialog .diff-line')].some((l) => l.textContent.includes('nginx:2')));
  await page.getByRole('button', { name: 'Promote' }).click();
  await page.waitForSelector('.prod-confirm');
  await page.locator('.prod-confirm input').fill('staging');
  await page.locator('.prod-confirm').getByRole('button', { name: 'Promote' }).click();
  await until(page, () => document.body.textContent.includes('Promoted to staging'));
  const [req] = (await named('Kube.Promote')).at(-1);
  eq([req.from, req.to, req.targetNamespace, req.images, req.withConfig ?? false, req.withSecrets ?? false],
    [dev.id, 'c3d4e5f607182930', 'stage', { web: 'nginx:2' }, true, false]);
  eq(await page.locator('.promote-dialog').count(), 0);
});

await step('no page errors', async () => eq(errors, []));

await b.close();
await server.close();
done();
