// The cluster dialogs in Chromium with a scripted bridge: the add dialog's three tabs, the
// cluster settings dialog, the kubeconfig health dialog and the one-time toast.
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, live, staging] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

// Clusters the scripted registry adds, kubeconfig health, and every toast shown.
function extra() {
  const a = window.__answers;
  window.__added = [];
  const list = a['Clusters.List'];
  const [dev, live, staging] = list().clusters;
  a['Clusters.List'] = (...x) => {
    const r = list(...x);
    return { ...r, clusters: [...r.clusters, ...window.__added] };
  };
  const made = (name, i) => ({
    id: `e${String(i).padStart(15, '0')}`, name, context: name, server: 'https://10.9.9.9', namespace: '', source: '/data/kubeconfigs/n.yaml',
    sourceKind: 'stored', hidden: false, production: false, readOnly: false, agent: '', current: false,
  });
  window.__make = (names) => {
    const out = names.map((n) => made(n, window.__added.length + names.indexOf(n) + 1));
    window.__added.push(...out);
    return out;
  };
  a['Clusters.Discover'] = () => [{ path: '/home/u/.kube/lab.yaml', contexts: ['lab-a', 'lab-b'] }];
  a['Clusters.PickFiles'] = () => [];
  a['Clusters.AddFile'] = ([p]) => window.__make([p.endsWith('lab.yaml') ? 'lab-a' : 'x']);
  a['Clusters.AddKubeconfig'] = ([, text]) => {
    if (!text.includes('contexts:')) throw new Error('not a kubeconfig: yaml: line 1: did not find expected key');
    return window.__make(['one', 'two', 'three']);
  };
  a['Clusters.AddManual'] = ([m]) => window.__make([(m.name || m.server).trim()]);
  a['Clusters.Update'] = () => null;
  a['Clusters.Remove'] = () => null;
  const ago = new Date(Date.now() - 30 * 3600e3 - 60e3).toISOString();
  window.__health = [
    { id: dev.id, issues: [{ level: 'info', text: 'The same cluster and user as old-lab (/home/u/.kube/config)', fix: 'Hide or remove one of them, if you do not need both' }] },
    { id: live.id, issues: [{ level: 'warn', text: 'Your client certificate expires in 5 days (Mar 9)', fix: "Get a new kubeconfig from the cluster's administrator or provider" }] },
    { id: staging.id, issues: [], lastSeen: ago },
  ];
  a['Clusters.Health'] = () => window.__health;
  window.__toasts = [];
  new MutationObserver((ms) => {
    for (const m of ms) for (const n of m.addedNodes) {
      if (n.nodeType === 1 && n.classList.contains('toast')) window.__toasts.push(n.querySelector('.toast-title')?.textContent);
    }
  }).observe(document, { childList: true, subtree: true });
}

await openApp(page, server.url, extra);
await page.waitForSelector('.home');

const named = (m) => page.evaluate((x) => window.__fake.named(x), m);
const toasts = () => page.evaluate(() => window.__toasts);
const dialog = (cls) => page.locator(`.modal.${cls}`);
const openAdd = async () => {
  await page.keyboard.press('Control+0');
  await page.locator('.home-actions').getByRole('button', { name: 'Add cluster' }).click();
  await dialog('add-dialog').waitFor();
};

await step('the health toast at start names the expiring credentials, once', async () => {
  await until(page, () => window.__toasts.length > 0);
  eq(await toasts(), ['Credentials of 1 cluster expire soon or did']);
  assert((await page.locator('.toast').first().innerText()).includes('Open Kubeconfig health, in Ctrl K, to see which.'), 'toast line');
});

await step('the add dialog opens on the file tab with its text and the candidates of ~/.kube', async () => {
  await openAdd();
  const d = dialog('add-dialog');
  eq(await d.locator('.modal-title').innerText(), 'Add a cluster');
  eq(await d.evaluate((e) => e.style.width), '620px');
  eq((await d.locator('.tab').allInnerTexts()).map((t) => t.trim()), ['Kubeconfig file', 'Paste kubeconfig', 'Server & token']);
  eq(await d.locator('.add-file p').innerText(),
    'The app reads the file where it is, so clusters stay up to date when tools such as gcloud, aws or az rewrite it. The contexts of ~/.kube/config and $KUBECONFIG are always shown.');
  eq(await d.locator('.add-file code').allInnerTexts(), ['gcloud', 'aws', 'az', '~/.kube/config', '$KUBECONFIG']);
  await d.locator('.candidate').waitFor();
  eq(await d.locator('.candidates .section-title').innerText(), 'Found in ~/.kube');
  eq(await d.locator('.candidate-path').innerText(), '/home/u/.kube/lab.yaml');
  assert((await d.locator('.candidate').innerText()).includes('lab-a, lab-b'), 'contexts joined');
  eq(await d.locator('.modal-foot').count(), 0, 'no footer on the file tab');
});

await step('choosing no file leaves the dialog open and unchanged', async () => {
  const d = dialog('add-dialog');
  await d.getByRole('button', { name: 'Choose kubeconfig files…' }).click();
  await until(page, () => window.__fake.named('Clusters.PickFiles').length === 1);
  // Busy ends when the answer is in.
  await until(page, () => [...document.querySelectorAll('.add-dialog button')].some((e) => e.textContent === 'Choose kubeconfig files…' && !e.disabled));
  eq(await d.count(), 1, 'still open');
  eq(await d.locator('.form-error').count(), 0, 'no error');
});

await step('a failed pick shows the back end\'s error in the form; another tab clears it', async () => {
  await page.evaluate(() => { window.__answers['Clusters.PickFiles'] = () => { throw new Error('b.yaml: not a kubeconfig: yaml: mapping values are not allowed'); }; });
  const d = dialog('add-dialog');
  await d.getByRole('button', { name: 'Choose kubeconfig files…' }).click();
  await d.locator('.form-error').waitFor();
  eq(await d.locator('.form-error').innerText(), 'b.yaml: not a kubeconfig: yaml: mapping values are not allowed');
  await d.getByRole('tab', { name: 'Paste kubeconfig' }).click();
  eq(await d.locator('.form-error').count(), 0, 'cleared by the tab switch');
  await d.getByRole('tab', { name: 'Kubeconfig file' }).click();
});

await step('adding a candidate adds its file, tests and opens the cluster, and closes', async () => {
  await dialog('add-dialog').locator('.candidate').getByRole('button', { name: 'Add' }).click();
  await until(page, () => !document.querySelector('.add-dialog'));
  eq(await named('Clusters.AddFile'), [['/home/u/.kube/lab.yaml']]);
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'lab-a');
  assert((await named('Clusters.Test')).some(([id]) => id === 'e000000000000001'), 'tested');
  assert((await toasts()).includes('Added lab-a'), 'toast');
});

await step('the paste tab: fields, hints, the disabled button, a parse error and three contexts', async () => {
  await openAdd();
  const d = dialog('add-dialog');
  await d.getByRole('tab', { name: 'Paste kubeconfig' }).click();
  const nameField = d.getByPlaceholder('production-eu');
  assert(await nameField.evaluate((e) => e === document.activeElement), 'name focused');
  const fields = await d.locator('.field').allInnerTexts();
  assert(fields[0].includes('Name') && fields[0].includes("Optional; shown instead of the context's name"), fields[0]);
  assert(fields[1].includes('Kubeconfig') && fields[1].includes("Kept in the app's data folder, readable only by you"), fields[1]);
  const ta = d.locator('textarea');
  eq(await ta.getAttribute('rows'), '12');
  eq(await ta.getAttribute('spellcheck'), 'false');
  eq(await ta.getAttribute('placeholder'), 'apiVersion: v1\nkind: Config\nclusters:\n  - name: …');
  const add = d.getByRole('button', { name: 'Add cluster' });
  assert(await add.isDisabled(), 'disabled while blank');
  await ta.fill('   ');
  assert(await add.isDisabled(), 'disabled while only spaces');
  await ta.fill('garbage: [');
  await add.click();
  await d.locator('.form-error').waitFor();
  eq(await d.locator('.form-error').innerText(), 'not a kubeconfig: yaml: line 1: did not find expected key');
  await nameField.fill('Prod');
  await ta.fill('apiVersion: v1\nkind: Config\ncontexts: []\n');
  await add.click();
  await until(page, () => !document.querySelector('.add-dialog'));
  eq((await named('Clusters.AddKubeconfig')).at(-1), ['Prod', 'apiVersion: v1\nkind: Config\ncontexts: []\n']);
  await until(page, () => document.querySelector('.tb-cluster')?.textContent === 'one');
  assert((await toasts()).includes('Added 3 clusters'), 'toast');
  assert((await page.locator('.toast', { hasText: 'Added 3 clusters' }).innerText()).includes('one, two, three'), 'names as detail');
});

await step('the token tab: masked token with a toggle, insecure disables the CA, values sent as typed', async () => {
  await openAdd();
  const d = dialog('add-dialog');
  await d.getByRole('tab', { name: 'Server & token' }).click();
  assert(await d.getByPlaceholder('staging').evaluate((e) => e === document.activeElement), 'name focused');
  eq(await d.locator('.field-label').allInnerTexts(), ['Name', 'Default namespace', 'API server', 'Bearer token', 'CA certificate (PEM)']);
  await d.getByPlaceholder('all namespaces').waitFor();
  const hints = await d.locator('.field-hint').allInnerTexts();
  eq(hints, ['A service account token, for example from kubectl create token', "Leave empty to trust the system's certificates"]);
  const add = d.getByRole('button', { name: 'Add cluster' });
  assert(await add.isDisabled(), 'disabled without a server');
  const token = d.locator('textarea[data-token]');
  eq(await token.getAttribute('rows'), '3');
  await token.fill('eyJhbGciOi.secret.token');
  eq(await token.evaluate((e) => getComputedStyle(e).webkitTextSecurity), 'disc', 'masked');
  await d.getByRole('button', { name: 'Show the token' }).click();
  eq(await token.evaluate((e) => getComputedStyle(e).webkitTextSecurity), 'none', 'shown');
  await d.getByRole('button', { name: 'Hide the token' }).click();
  eq(await token.evaluate((e) => getComputedStyle(e).webkitTextSecurity), 'disc', 'masked again');
  const ca = d.getByPlaceholder('-----BEGIN CERTIFICATE-----');
  eq(await ca.getAttribute('rows'), '4');
  await ca.fill('-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----');
  await d.getByLabel('Skip TLS verification (insecure)').check();
  assert(await ca.isDisabled(), 'CA disabled while insecure');
  await d.getByPlaceholder('https://10.0.0.1:6443').fill(' 10.0.0.1:6443 ');
  await d.getByPlaceholder('all namespaces').fill('team-a');
  await add.click();
  await until(page, () => !document.querySelector('.add-dialog'));
  eq((await named('Clusters.AddManual')).at(-1), [{
    name: '', server: ' 10.0.0.1:6443 ', token: 'eyJhbGciOi.secret.token',
    caData: '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----', insecure: true, namespace: 'team-a',
  }]);
  assert((await toasts()).includes('Added 10.0.0.1:6443'), 'toast with the scripted name');
  // Reopened, the dialog keeps nothing of the token.
  await openAdd();
  await dialog('add-dialog').getByRole('tab', { name: 'Server & token' }).click();
  eq(await dialog('add-dialog').locator('textarea[data-token]').inputValue(), '');
  await page.keyboard.press('Escape');
});

await step('an add that ends after the dialog was closed leaves the dialog open since then', async () => {
  await page.evaluate(() => {
    window.__answers['Clusters.AddKubeconfig'] = (_args, m) => { window.__later = m.id; return window.__fake.PENDING; };
  });
  await openAdd();
  await dialog('add-dialog').getByRole('tab', { name: 'Paste kubeconfig' }).click();
  await dialog('add-dialog').locator('textarea').fill('contexts: []');
  await dialog('add-dialog').getByRole('button', { name: 'Add cluster' }).click();
  await until(page, () => window.__later !== undefined);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+k');
  await page.waitForSelector('.palette');
  await page.evaluate(() => window.__fake.result(window.__later, window.__make(['late'])));
  await until(page, () => window.__toasts.includes('Added late'));
  eq(await page.locator('.palette').count(), 1, 'the palette stays');
  await page.keyboard.press('Escape');
});

await step('the settings dialog shows the cluster\'s preferences, source, status and kubeconfig issues', async () => {
  await page.keyboard.press('Control+0');
  await page.locator(`.cluster-card[data-cluster="${live.id}"]`).click({ button: 'right' });
  await page.locator('.menu-item', { hasText: 'Settings…' }).click();
  const d = dialog('settings-dialog');
  await d.waitFor();
  const title = async () => (await d.locator('.modal-title').innerText()).replace(/\s+/g, ' ').trim();
  eq(await title(), 'EL Cluster settings');
  eq(await d.evaluate((e) => e.style.width), '520px');
  const nameField = d.getByPlaceholder('eu-live');
  eq(await nameField.inputValue(), '', 'the name equals the context');
  assert(await nameField.evaluate((e) => e === document.activeElement), 'focused');
  eq(await d.locator('.swatch').count(), 11);
  eq(await d.locator('.swatch[aria-pressed="true"]').getAttribute('title'), 'Automatic');
  const text = await d.innerText();
  for (const t of ['Production cluster', "Marked in red, and every change asks you to type the cluster's name first.", 'Read-only',
    'Tarnwick refuses every change to this cluster, shells included. Logs and port forwards still work.',
    'Kubeconfig', 'Your client certificate expires in 5 days (Mar 9)', "Get a new kubeconfig from the cluster's administrator or provider",
    'https://10.20.0.1', 'eu.yaml · /home/u/clusters/eu.yaml', 'Connected · v1.31.2', 'Test again']) assert(text.includes(t), `shows ${t}`);
  assert(await d.getByLabel('Read-only').isChecked(), 'read-only ticked');
  assert(!(await d.getByLabel('Production cluster').isChecked()), 'not production');
  await nameField.fill('EU');
  eq(await title(), 'EU Cluster settings', 'avatar follows the name');
  await page.keyboard.press('Escape');
});

await step('saving keeps hidden and the sharing level; a failed save keeps the dialog and says so', async () => {
  await page.locator(`.cluster-card[data-cluster="${staging.id}"]`).click({ button: 'right' });
  await page.locator('.menu-item', { hasText: 'Settings…' }).click();
  const d = dialog('settings-dialog');
  await d.waitFor();
  eq(await d.getByPlaceholder(staging.context).inputValue(), 'staging', 'alias shown when it differs from the context');
  await d.locator('.swatch[title="#22c55e"]').click();
  await d.getByLabel('Read-only').check();
  await d.getByLabel('Production cluster').uncheck();
  await page.evaluate(() => { window.__answers['Clusters.Update'] = () => { throw new Error('could not write the settings: disk full'); }; });
  await d.getByRole('button', { name: 'Save' }).click();
  await until(page, () => window.__toasts.includes('Could not save'));
  eq(await d.count(), 1, 'still open');
  eq(await d.locator('.swatch[aria-pressed="true"]').getAttribute('title'), '#22c55e', 'edits kept');
  await page.evaluate(() => { window.__answers['Clusters.Update'] = () => null; });
  await d.getByRole('button', { name: 'Save' }).click();
  await until(page, () => !document.querySelector('.settings-dialog'));
  eq((await named('Clusters.Update')).at(-1), [staging.id, { alias: 'staging', color: '#22c55e', hidden: false, production: false, readOnly: true, agent: 'read' }]);
});

await step('Remove asks first and closes the settings dialog either way', async () => {
  await page.locator(`.cluster-card[data-cluster="${dev.id}"]`).click({ button: 'right' });
  await page.locator('.menu-item', { hasText: 'Settings…' }).click();
  await dialog('settings-dialog').getByRole('button', { name: 'Remove' }).click();
  await page.waitForSelector('.modal.confirm');
  eq(await page.locator('.modal.confirm .modal-title').innerText(), 'Remove kind-dev?');
  await page.locator('.modal.confirm').getByRole('button', { name: 'Cancel' }).click();
  await until(page, () => !document.querySelector('.settings-dialog'));
  eq((await named('Clusters.Remove')).length, 0);
});

await step('the health dialog: worst first, the unreachable cluster first of all, Settings opens its dialog', async () => {
  await page.keyboard.press('Control+k');
  await page.keyboard.type('kubeconfig health');
  await page.keyboard.press('Enter');
  const d = dialog('health-dialog');
  await d.waitFor();
  eq(await d.locator('.modal-title').innerText(), 'Kubeconfig health');
  eq(await d.evaluate((e) => e.style.width), '680px');
  await d.locator('.health-row').first().waitFor();
  eq(await d.locator('.health-name').allInnerTexts(), ['staging', 'eu-live', 'kind-dev']);
  const first = d.locator('.health-row').first();
  eq(await first.locator('.issue-text').allInnerTexts(), ['Not reachable now; last reached 30h ago']);
  assert((await first.locator('.issue-fix').innerText()).includes('connection refused'), 'the status error as the fix');
  eq(await first.locator('.issue').getAttribute('data-level'), 'bad');
  eq(await d.locator('.health-row').nth(1).locator('.issue-fix').innerText(), "Get a new kubeconfig from the cluster's administrator or provider");
  assert((await d.locator('.health-row').nth(2).innerText()).includes('kind-dev'), 'context shown');
  eq(await d.locator('.modal-foot').innerText(), 'Close');
  await d.locator('.health-row').nth(1).getByRole('button', { name: 'Settings' }).click();
  await dialog('settings-dialog').waitFor();
  eq(await dialog('health-dialog').count(), 0);
  await page.keyboard.press('Escape');
});

await step('the health dialog\'s empty state, and no second toast after reloads of the list', async () => {
  await page.evaluate(() => {
    window.__health = [];
    window.__answers['Clusters.Test'] = () => ({ ok: true, version: 'v1.31.2' });
  });
  await page.keyboard.press('Control+0');
  await page.locator('.home-actions').getByRole('button', { name: 'Check all' }).click();
  await until(page, () => ![...document.querySelectorAll('.cluster-card')].some((c) => /Unreachable|Checking/.test(c.textContent)));
  await page.keyboard.press('Control+k');
  await page.keyboard.type('kubeconfig health');
  await page.keyboard.press('Enter');
  const d = dialog('health-dialog');
  await d.locator('.health-empty').waitFor();
  eq(await d.locator('.health-empty').innerText(),
    'Every kubeconfig looks fine.\nTarnwick checks certificates and tokens for expiry, credential plugins, removed auth providers, and clusters added twice.');
  assert((await named('Clusters.Health')).length >= 4, 'loaded at start, on list changes and on opening');
  eq((await toasts()).filter((t) => t.startsWith('Credentials of')).length, 1, 'the toast came once');
  await page.keyboard.press('Escape');
});

await step('no page errors', async () => eq(errors, []));

await b.close();
await server.close();
done();
