// The Runbooks section and the runbook editor in Chromium with a scripted bridge that keeps a
// folder of runbooks in the page.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1400, height: 900 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function runbookAnswers() {
  const a = window.__answers;
  window.__rb = { files: {}, folder: { path: '/data/Tarnwick/runbooks', default: true } };
  const rb = window.__rb;
  const list = () => Object.values(rb.files).sort((x, y) => (x.title.toLowerCase() < y.title.toLowerCase() ? -1 : 1));
  a['Runbooks.List'] = () => list();
  a['Runbooks.Folder'] = () => rb.folder;
  a['Runbooks.Get'] = ([id]) => {
    if (!rb.files[id]) throw new Error('this runbook is no longer in the folder');
    return rb.files[id];
  };
  a['Runbooks.Save'] = ([r]) => {
    const id = r.id || `${r.title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}.md`;
    const targets = (r.targets ?? []).filter((t) => t.cluster || t.namespace || t.kind || t.name);
    rb.files[id] = { ...r, id, targets, updated: '2026-01-10T11:00:00Z' };
    return rb.files[id];
  };
  a['Runbooks.Delete'] = ([id]) => {
    delete rb.files[id];
    return null;
  };
  a['Runbooks.Reveal'] = () => null;
  a['Runbooks.ChooseFolder'] = () => {
    rb.folder = { path: '/home/u/team-runbooks', default: false };
    return rb.folder;
  };
  a['Runbooks.SetFolder'] = ([p]) => {
    rb.folder = p ? { path: p, default: false } : { path: '/data/Tarnwick/runbooks', default: true };
    return rb.folder;
  };
  a['Runbooks.For'] = () => [];
  a['Kube.Resources'] = () => [];
  a['Kube.Get'] = ([, , ns, name]) => ({ apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name, namespace: ns } });
  a['Kube.Impact'] = () => [{ severity: 'warning', text: '2 pods are replaced' }];
}

await openApp(page, server.url, runbookAnswers);
await page.waitForSelector('.home');
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);

await step('an empty folder shows the empty state and its way to write one', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.locator('.side-item', { hasText: 'Runbooks' }).click();
  await page.waitForSelector('.runbooks-section .empty');
  const text = await page.locator('.runbooks-section').innerText();
  assert(text.includes('No runbooks yet'), text);
  assert(text.includes("They are Markdown files in the app's folder. Choose a folder in a git repository to share them with your team."), text);
  await page.getByRole('button', { name: 'Write a runbook' }).click();
  await page.waitForSelector('.runbook-editor');
  eq((await page.locator('.modal-title').innerText()).trim(), 'New runbook');
  // The view's namespace is the new runbook's target namespace.
  eq(await page.getByPlaceholder('any namespace').inputValue(), 'team-a');
  assert((await page.getByLabel('Runbook text').inputValue()).startsWith('## Check\n\n1. Open the logs'), 'default body');
  assert(await page.getByRole('button', { name: 'Save' }).isDisabled(), 'save needs a title');
  eq(await page.getByRole('button', { name: 'Remove' }).isDisabled(), true);
});

await step('the editor writes nothing until saved; actions insert at the cursor', async () => {
  await page.getByPlaceholder('When ledger-sync crash loops').fill('When web is stuck');
  await page.getByPlaceholder('any kind').fill('Deployment');
  await page.getByPlaceholder('any name', { exact: true }).fill('web');
  await page.getByText('Another target').click();
  eq(await page.locator('.runbook-target').count(), 2);
  await page.locator('.runbook-target').nth(1).getByRole('button', { name: 'Remove' }).click();
  const area = page.getByLabel('Runbook text');
  await area.fill('Try: ');
  await area.evaluate((el) => el.setSelectionRange(5, 5));
  await page.getByRole('button', { name: 'Insert an action' }).click();
  await page.getByText('Restart — restart the workload, after you confirm').click();
  eq(await area.inputValue(), 'Try: [Restart](tarnwick:restart)');
  eq(await area.evaluate((el) => el.selectionStart), 'Try: [Restart](tarnwick:restart)'.length);
  eq((await named('Runbooks.Save')).length, 0, 'nothing saved yet');
  await page.getByRole('tab', { name: 'Preview' }).click();
  eq(await page.locator('.runbook-editor .runbook-body a').innerText(), 'Restart');
  await page.getByRole('button', { name: 'Cancel' }).click();
  eq((await named('Runbooks.Save')).length, 0, 'cancel writes nothing');
});

await step('saving closes the editor and the section lists the runbook', async () => {
  await page.getByRole('button', { name: 'Write a runbook' }).click();
  await page.getByPlaceholder('When ledger-sync crash loops').fill('When web is stuck');
  await page.getByPlaceholder('any kind').fill('Deployment');
  await page.getByPlaceholder('any name', { exact: true }).fill('web');
  await page.getByLabel('Runbook text').fill('Restart it: [Restart](tarnwick:restart)\n\n<img src=x onerror="window.__pwned=1">');
  await page.getByRole('button', { name: 'Save' }).click();
  await until(page, () => !document.querySelector('.runbook-editor'));
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Runbook saved'));
  const saved = (await named('Runbooks.Save'))[0][0];
  eq(saved.targets, [{ cluster: '', namespace: 'team-a', kind: 'Deployment', name: 'web' }]);
  await page.waitForSelector('.runbooks-panes .runbook-item');
  eq(await page.locator('.runbook-item').innerText(), 'When web is stuck\nns team-a · Deployment · web');
  eq(await page.evaluate(() => window.__pwned), undefined, 'markup is shown, never run');
});

await step("an action link acts on the first concrete target, through the confirmation with its impact", async () => {
  await page.locator('.runbooks-reader a', { hasText: 'Restart' }).click();
  await page.waitForSelector('.confirm');
  eq(await page.locator('.confirm .modal-title').innerText(), 'Restart web?');
  await until(page, () => document.querySelector('.impact-list')?.textContent.includes('2 pods are replaced'));
  eq((await named('Kube.Get'))[0].slice(2), ['team-a', 'web']);
  await page.getByRole('button', { name: 'Cancel' }).click();
  eq((await named('Kube.Restart')).length, 0, 'cancel restarts nothing');
});

await step('search, the folder menu and delete', async () => {
  await page.getByPlaceholder('Find a runbook…').fill('nothing like it');
  await until(page, () => document.querySelectorAll('.runbook-item').length === 0);
  assert(await page.locator('.runbooks-panes').isVisible(), 'two panes, not the empty state');
  await page.getByRole('button', { name: 'Clear' }).click();
  await page.getByRole('button', { name: 'Folder' }).click();
  await page.getByText('Choose another folder…').click();
  await until(page, () => document.querySelector('.runbooks-section button[title="/home/u/team-runbooks"]'));
  await page.getByRole('button', { name: 'Folder' }).click();
  await page.getByText("Use the app's own folder").click();
  await until(page, () => document.querySelector('.runbooks-section button[title="/data/Tarnwick/runbooks"]'));
  await page.locator('.runbooks-reader').getByRole('button', { name: 'Edit' }).click();
  await page.waitForSelector('.runbook-editor');
  eq((await page.locator('.modal-title').innerText()).trim(), 'Edit runbook');
  await page.getByRole('button', { name: 'Delete' }).click();
  await page.waitForSelector('.confirm');
  eq(await page.locator('.confirm .modal-title').innerText(), 'Delete the runbook “When web is stuck”?');
  assert((await page.locator('.confirm').innerText()).includes('Its file, when-web-is-stuck.md, is deleted from the folder.'), 'delete text');
  await page.locator('.confirm').getByRole('button', { name: 'Delete' }).click();
  await page.waitForSelector('.runbooks-section .empty');
  eq(await named('Runbooks.Delete'), [['when-web-is-stuck.md']]);
});

await step('the object menu prefills the editor with the object', async () => {
  await page.locator('.side-item', { hasText: 'Deployments' }).click();
  await page.locator('.vtable .tr', { hasText: 'web' }).first().click({ button: 'right' });
  await page.getByText('Write a runbook…').click();
  await page.waitForSelector('.runbook-editor');
  const vals = await page.locator('.runbook-target input').evaluateAll((els) => els.map((e) => e.value));
  eq(vals, ['kind-dev', 'team-a', 'Deployment', 'web']);
  await page.keyboard.press('Escape');
});

eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
