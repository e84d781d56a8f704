// The incident report dialog in Chromium with a scripted bridge: opened from a pod's menu,
// the wait, the preview as plain text, copy, save with and without a path, and a failure.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
await b.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

function reports() {
  const a = window.__answers;
  window.__report = {
    title: 'Pod team-a/web-7f9c-abcde',
    markdown: '# Pod team-a/web-7f9c-abcde\n\n- **Cluster:** kind-dev (Kubernetes v1.31.2)\n\n| Container | Image |\n|---|---|\n| web | `nginx` |\n\n<img src=x onerror="window.__xss=1">\n**Logs of web, last 80 lines**\n',
    redacted: 2,
  };
  a['Kube.Report'] = () => {
    window.__pendingReport = window.__fake.calls.at(-1).id;
    return window.__fake.PENDING;
  };
  window.__savePath = '/home/u/Documents/report.md';
  a['Kube.SaveText'] = () => {
    if (window.__saveFails) throw new Error('permission denied');
    return window.__savePath;
  };
}

await openApp(page, server.url, reports);
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);
const toastTitles = () => page.locator('.toast-title').allInnerTexts();
const dismissToasts = () => page.evaluate(() => document.querySelectorAll('.toast .icon-btn').forEach((x) => x.click()));
const openReport = async (name) => {
  await page.locator('.tbody .tr', { has: page.locator('.td.name', { hasText: new RegExp(`^${name}$`) }) }).click({ button: 'right' });
  await page.waitForSelector('.menu');
  await page.locator('.menu-item', { hasText: 'Incident report' }).click();
  await page.waitForSelector('.modal');
};

await step('the menu opens the dialog; it waits with a spinner and disabled buttons', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click();
  await page.waitForSelector('.sidebar');
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  await until(page, () => document.querySelectorAll('.tbody .tr').length >= 1);
  await openReport('web-7f9c-abcde');
  eq(await page.locator('.modal-title').innerText(), 'Incident report · Pod web-7f9c-abcde');
  eq(await page.locator('.modal').evaluate((m) => m.style.width), '820px');
  assert((await page.locator('.modal-body').innerText()).includes('Gathering state, events, logs and recent changes…'), 'wait text');
  assert(await page.getByRole('button', { name: 'Copy Markdown' }).isDisabled(), 'copy disabled');
  assert(await page.getByRole('button', { name: 'Save .md…' }).isDisabled(), 'save disabled');
  eq(await named('Kube.Report'), [[dev.id, 'Pod', 'team-a', 'web-7f9c-abcde']]);
});

await step('the report shows as plain pre-formatted text with the masked count', async () => {
  await page.evaluate(() => window.__fake.result(window.__pendingReport, window.__report));
  await page.waitForSelector('pre.report-preview');
  eq(await page.locator('pre.report-preview').textContent(), await page.evaluate(() => window.__report.markdown));
  eq(await page.locator('.modal-body img').count(), 0, 'nothing rendered');
  eq(await page.evaluate(() => window.__xss ?? 0), 0);
  eq(await page.locator('.report-note').innerText(), '2 secrets masked in the logs · check before sharing');
});

await step('copy puts the Markdown on the clipboard', async () => {
  await page.getByRole('button', { name: 'Copy Markdown' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Report copied'));
  assert((await page.locator('.toast', { hasText: 'Report copied' }).innerText()).includes('Paste it into Slack, an issue or a chat with an AI assistant.'), 'detail');
  eq(await page.evaluate(() => navigator.clipboard.readText()), await page.evaluate(() => window.__report.markdown));
  await dismissToasts();
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await page.getByRole('button', { name: 'Copy Markdown' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Could not copy'));
  await dismissToasts();
});

await step('save: a path gives a toast, a cancelled dialog nothing, a failure an error', async () => {
  await page.getByRole('button', { name: 'Save .md…' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Report saved'));
  assert((await page.locator('.toast', { hasText: 'Report saved' }).innerText()).includes('/home/u/Documents/report.md'), 'path shown');
  const [name, text] = (await named('Kube.SaveText'))[0];
  assert(/^pod-web-7f9c-abcde-\d{4}-\d\d-\d{6}\.md$/.test(name), `file name ${name}`);
  eq(text, await page.evaluate(() => window.__report.markdown));
  await dismissToasts();
  await page.evaluate(() => { window.__savePath = ''; });
  await page.getByRole('button', { name: 'Save .md…' }).click();
  await until(page, () => window.__fake.named('Kube.SaveText').length === 2);
  await page.evaluate(() => { window.__saveFails = true; });
  await page.getByRole('button', { name: 'Save .md…' }).click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].some((t) => t.textContent === 'Could not save'));
  eq(await toastTitles(), ['Could not save'], 'the cancelled save showed nothing');
  await dismissToasts();
});

await step('a failing report shows its error; no count line without masked secrets', async () => {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal', { state: 'detached' });
  await page.evaluate(() => { window.__answers['Kube.Report'] = () => { throw new Error('pods "web-7f9c-abcde" not found'); }; });
  await openReport('web-7f9c-abcde');
  await until(page, () => document.querySelector('.modal-body')?.textContent.includes('pods "web-7f9c-abcde" not found'));
  assert(await page.getByRole('button', { name: 'Copy Markdown' }).isDisabled(), 'still disabled');
  await page.keyboard.press('Escape');
  await page.evaluate(() => { window.__answers['Kube.Report'] = () => ({ ...window.__report, redacted: 0 }); });
  await openReport('web-7f9c-abcde');
  await page.waitForSelector('pre.report-preview');
  eq(await page.locator('.report-note').innerText(), 'check before sharing');
});

await step('no page errors', async () => eq(errors, []));

await b.close();
await server.close();
done();
