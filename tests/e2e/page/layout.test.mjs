// Geometry at the window's default size, and at the widest and smallest sizes where it matters:
// the pod list's row actions, the list beside an open details panel, the YAML editor filling the
// panel, Helm's history with "Roll back" in reach; the Shell offer per pod phase; the create
// dialog's whole error after a partial apply.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const errors = [];

function objects() {
  const a = window.__answers;
  const t = new Date(Date.now() - 3600_000).toISOString();
  const pod = (name, phase, state) => ({
    metadata: { name, namespace: 'team-a', uid: `u-${name}`, creationTimestamp: t },
    spec: { nodeName: 'node-1', containers: [{ name: 'c', image: 'busybox' }] },
    status: { phase, podIP: '10.1.0.9', containerStatuses: [{ name: 'c', ready: phase === 'Running', restartCount: 0, state }] },
  });
  const pods = [
    pod('web-5d8-aaaaa', 'Running', { running: {} }),
    pod('job-done-xyz', 'Succeeded', { terminated: { reason: 'Completed', exitCode: 0 } }),
    pod('job-broke-xyz', 'Failed', { terminated: { reason: 'Error', exitCode: 1 } }),
  ];
  const base = a['Kube.Watch'];
  a['Kube.Watch'] = (args, msg) => {
    const [, gvr, ns, stream] = args;
    if (gvr.resource !== 'pods') return base(args, msg);
    setTimeout(() => window.__fake.chan(stream.$channel, { type: 'SYNC', items: pods.filter((p) => !ns || p.metadata.namespace === ns) }), 5);
    return window.__fake.PENDING;
  };
  a['Kube.Can'] = ([, checks]) => checks.map(() => true);
  // Usage columns too: the widest pod list there is.
  a['Kube.List'] = ([, gvr]) => {
    if (gvr.group === 'metrics.k8s.io') return pods.map((p) => ({ metadata: p.metadata, containers: [{ name: 'c', usage: { cpu: '5m', memory: '20Mi' } }] }));
    throw new Error('the server could not find the requested resource');
  };
  a['Kube.GetYAML'] = ([, , , name]) => `apiVersion: v1\nkind: Pod\nmetadata:\n  name: ${name}\n  resourceVersion: "1"\n`;
  a['Kube.Resources'] = () => [];
  a['Kube.Impact'] = () => [];
  a['Alerts.Changes'] = () => [];
  a['Runbooks.For'] = () => [];
  window.__applyError = 'configmap/cm-d: namespaces "nope" not found (created configmap/cm-c; not tried: configmap/cm-e)';
  a['Kube.Apply'] = () => { throw new Error(window.__applyError); };
  const rel = (name, revision, status) => ({ name, namespace: 'team-a', revision, status, chart: 'webapp', chartVersion: `1.0.${revision}`, appVersion: '2.1', updated: t, description: 'Upgrade complete' });
  a['Helm.Releases'] = () => [rel('api', 2, 'failed'), rel('web', 5, 'deployed')];
  a['Helm.Release'] = ([, , name, r]) => ({
    ...rel(name, r || 5, 'deployed'), values: '', allValues: '', manifest: 'kind: ConfigMap\n', notes: '', objects: [],
    history: [5, 4, 3].map((n) => ({ revision: n, status: n === 5 ? 'deployed' : 'superseded', chartVersion: `1.0.${n}`, appVersion: '2.1', updated: t, description: `Upgrade to 1.0.${n} complete` })),
  });
  a['Helm.PlanRollback'] = () => ({ diffs: [], removed: [], helmMissing: false });
}

/** The element's box, and whether a click at its centre reaches it (nothing covers it, nothing clips it). */
const reach = (page, selector) => page.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  const x = r.x + r.width / 2;
  const y = r.y + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  // Every scrolling ancestor shows the whole element.
  let shown = true;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const cs = getComputedStyle(p);
    if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
    const b = p.getBoundingClientRect();
    if (r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) shown = false;
  }
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, hit: !!hit && (hit === el || el.contains(hit)), shown,
    inWindow: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight };
}, selector);

const podRow = (name) => `.tbody .tr[data-uid="u-${name}"]`;

async function session(width, height, body) {
  const b = await browser({ width, height });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  page.on('pageerror', (e) => errors.push(String(e)));
  await openApp(page, server.url, objects);
  await page.waitForSelector('.home');
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.waitForSelector('.sidebar');
  try {
    await body(page);
  } finally {
    await b.close();
  }
}

async function openPods(page, usage = true) {
  await page.locator('.side-item', { hasText: /^Pods$/ }).click();
  await until(page, (u) => document.querySelectorAll('.tbody .tr').length === 3 && (!u || document.querySelector('.th [data-column="usage-cpu"]')), usage);
}

for (const [w, h] of [[1360, 860], [1920, 1080]]) {
  await session(w, h, async (page) => {
    await step(`${w}×${h}: every row action of the pod list is in view and clickable, no column is pushed out`, async () => {
      await openPods(page);
      for (const label of ['Logs', 'Shell', 'Delete']) {
        const r = await reach(page, `${podRow('web-5d8-aaaaa')} [aria-label="${label}"]`);
        assert(r && r.shown && r.hit && r.inWindow, `${label}: ${JSON.stringify(r)}`);
      }
      const t = await page.evaluate(() => { const e = document.querySelector('.table.vtable'); return [e.scrollWidth, e.clientWidth]; });
      assert(t[0] <= t[1], `the table scrolls sideways: ${t}`);
      const age = await reach(page, '.th [data-column="age"]');
      assert(age.shown && age.hit, `Age: ${JSON.stringify(age)}`);
      await page.locator(`${podRow('web-5d8-aaaaa')} [aria-label="Shell"]`).click();
      await until(page, () => document.querySelector('.details .tab.active')?.textContent === 'Shell');
      // Escape belongs to the terminal there.
      await page.locator('.details-actions [aria-label="Close (Esc)"]').click();
      await until(page, () => !document.querySelector('aside.details'));
    });

    await step(`${w}×${h}: beside an open details panel the list keeps Name, Ready and Status in view`, async () => {
      await page.locator(podRow('web-5d8-aaaaa')).locator('.td.name').click();
      await page.waitForSelector('aside.details');
      for (const c of ['name', 'ready', 'status']) {
        const r = await reach(page, `.th [data-column="${c}"]`);
        assert(r && r.shown && r.hit, `${c}: ${JSON.stringify(r)}`);
      }
      const badge = await reach(page, `${podRow('job-broke-xyz')} .badge`);
      assert(badge.shown, `status badge: ${JSON.stringify(badge)}`);
      eq(await page.locator(`${podRow('job-broke-xyz')} .badge`).evaluate((e) => e.scrollWidth <= e.clientWidth), true, 'the status text is not cut');
      // All namespaces adds the Namespace column: Status still stays in view.
      await page.locator('.details-actions [aria-label="Close (Esc)"]').click();
      await until(page, () => !document.querySelector('aside.details'));
      await page.getByTitle('Namespace', { exact: true }).click();
      await page.locator('.ns-item', { hasText: 'All namespaces' }).click();
      await page.waitForSelector('.th [data-column="namespace"]');
      await page.locator(podRow('web-5d8-aaaaa')).locator('.td.name').click();
      await page.waitForSelector('aside.details');
      for (const c of ['name', 'ready', 'status']) {
        const r = await reach(page, `.th [data-column="${c}"]`);
        assert(r && r.shown && r.hit, `all namespaces, ${c}: ${JSON.stringify(r)}`);
      }
      eq(await page.locator(`${podRow('job-broke-xyz')} .badge`).evaluate((e) => e.scrollWidth <= e.clientWidth), true, 'all namespaces: the status text is not cut');
      const t = await page.evaluate(() => { const e = document.querySelector('.table.vtable'); return [e.scrollWidth, e.clientWidth]; });
      assert(t[0] <= t[1], `all namespaces: the table scrolls sideways: ${t}`);
    });

    await step(`${w}×${h}: the YAML editor fills the panel to its bottom`, async () => {
      await page.getByRole('tab', { name: 'YAML' }).click();
      await page.waitForSelector('.yaml-tab .cm-editor');
      const gap = await page.evaluate(() => document.querySelector('aside.details').getBoundingClientRect().bottom - document.querySelector('.yaml-tab .yaml-editor').getBoundingClientRect().bottom);
      assert(gap >= 0 && gap <= 10, `the editor stops ${gap} px short of the panel's bottom`);
      await page.keyboard.press('Escape');
    });

    await step(`${w}×${h}: Helm history keeps "Roll back" inside the panel and clickable`, async () => {
      await page.keyboard.press('Escape');
      await page.locator('.side-item', { hasText: 'Helm' }).click();
      await page.locator('[data-release="team-a/web"]').click();
      await page.getByRole('tab', { name: 'History' }).click();
      await page.waitForSelector('[data-revision="3"]');
      const rows = await page.locator('.helm-history .tr[data-revision]').evaluateAll((rs) => rs.map((r) => r.getBoundingClientRect().height));
      rows.forEach((rh) => assert(rh <= 80, `a history row ${rh} px high`));
      const desc = await page.locator('[data-revision="3"] .td.wrap').evaluate((e) => e.getBoundingClientRect().width);
      assert(desc >= 100, `the description gets ${desc} px`);
      for (const r of [3, 4]) {
        const box = await reach(page, `[data-revision="${r}"] .helm-actions .btn:last-child`);
        assert(box && box.shown && box.hit && box.inWindow, `Roll back of ${r}: ${JSON.stringify(box)}`);
      }
      await page.locator('[data-revision="3"]').getByRole('button', { name: 'Roll back' }).click();
      await until(page, () => document.querySelector('.modal')?.textContent.includes('Roll web back to revision 3?'));
      await page.keyboard.press('Escape');
    });
  });
}

await session(900, 560, async (page) => {
  await step('900×560: "Roll back" and the YAML editor still fit; the pod list gives up columns, never its status or actions', async () => {
    await page.locator('.side-item', { hasText: 'Helm' }).click();
    await page.locator('[data-release="team-a/web"]').click();
    await page.getByRole('tab', { name: 'History' }).click();
    await page.waitForSelector('[data-revision="3"]');
    const box = await reach(page, '[data-revision="3"] .helm-actions .btn:last-child');
    assert(box && box.shown && box.hit && box.inWindow, `Roll back: ${JSON.stringify(box)}`);
    await openPods(page, false);
    const del = await reach(page, `${podRow('web-5d8-aaaaa')} [aria-label="Delete"]`);
    assert(del && del.shown && del.hit, `Delete: ${JSON.stringify(del)}`);
    const status = await reach(page, '.th [data-column="status"]');
    assert(status && status.shown && status.hit, `Status: ${JSON.stringify(status)}`);
    await page.locator(podRow('web-5d8-aaaaa')).locator('.td.name').click();
    await page.getByRole('tab', { name: 'YAML' }).click();
    await page.waitForSelector('.yaml-tab .cm-editor');
    const gap = await page.evaluate(() => document.querySelector('aside.details').getBoundingClientRect().bottom - document.querySelector('.yaml-tab .yaml-editor').getBoundingClientRect().bottom);
    assert(gap >= 0 && gap <= 10, `the editor stops ${gap} px short`);
  });

  await step('900×560: a failed apply shows its whole error under the editor, the text kept', async () => {
    await page.keyboard.press('Escape');
    await page.locator('.list-head').getByRole('button', { name: 'Create' }).click();
    await page.waitForSelector('.create-dialog .cm-editor');
    const text = await page.locator('.create-dialog .cm-content').innerText();
    await page.locator('.create-dialog [data-apply]').click();
    await page.waitForSelector('.create-error');
    eq(await page.locator('.create-error').innerText(), await page.evaluate(() => window.__applyError));
    const r = await reach(page, '.create-error');
    assert(r.shown && r.inWindow, `the error: ${JSON.stringify(r)}`);
    eq(await page.locator('.create-dialog .cm-content').innerText(), text, 'the text stays for correction');
    await page.keyboard.press('Escape');
  });
});

await session(1360, 860, async (page) => {
  const menuLabels = async () => {
    await page.waitForSelector('.menu');
    const labels = await page.locator('.menu [role="menuitem"]').allInnerTexts();
    await page.keyboard.press('Escape');
    return labels.map((s) => s.trim());
  };
  for (const [name, shell] of [['web-5d8-aaaaa', true], ['job-done-xyz', false], ['job-broke-xyz', false]]) {
    await step(`${name}: the list, the panel's tab, its header and the menu ${shell ? 'all offer' : 'none offers'} Shell`, async () => {
      await openPods(page);
      eq(await page.locator(`${podRow(name)} [aria-label="Shell"]`).count(), shell ? 1 : 0, 'row action');
      await page.locator(podRow(name)).click({ button: 'right' });
      eq((await menuLabels()).includes('Shell'), shell, 'list menu');
      await page.locator(podRow(name)).locator('.td.name').click();
      await until(page, (n) => document.querySelector('.details-heading')?.textContent === n, name);
      await page.waitForSelector('.details-actions .btn');
      eq((await page.locator('.details .tab').allInnerTexts()).includes('Shell'), shell, 'tab');
      eq((await page.locator('.details-actions .btn').allInnerTexts()).map((s) => s.trim()).includes('Shell'), shell, 'header');
      await page.locator('.details-actions [aria-label="More actions"]').click();
      eq((await menuLabels()).includes('Shell'), shell, 'panel menu');
      await page.keyboard.press('Escape');
      await until(page, () => !document.querySelector('aside.details'));
    });
  }
});

await server.close();
eq(errors, [], 'page errors');
done();
