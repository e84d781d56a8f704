// The run form's steps of the stacks page test: plans, fields, the domain box, components, Run.
import { assert, eq, step, until } from './harness.mjs';

export default async function formSteps(t) {
  const { page, named, fake, title, closeModal, card, fieldRow, runButton, lastPlan, openForm, openSection, dismissToasts, dev, euLive, staging } = t;
  const plans = async () => (await named('Stacks.Plan')).length;
  const input = (key) => fieldRow(key).locator('input, select').first();
  const held = () => page.evaluate(() => window.__stacks.held.length);
  const answerHeld = (i, over) =>
    fake(([i, over]) => {
      const s = window.__stacks;
      const h = s.held[i];
      window.__fake.result(h.id, { ...s.plan(h.req), ...over });
    }, [i, over]);

  await step('the run form plans at once with empty values and shows the settings the plan gives', async () => {
    await fake(() => (window.__stacks.holdOptions = true));
    const before = await plans();
    await openForm('demo');
    eq(await title(), 'Run Demo');
    await until(page, (n) => window.__fake.named('Stacks.Plan').length === n + 1, before);
    eq(await lastPlan(), { stack: 'demo', namespace: 'demo', values: {} });
    await page.waitForSelector('.stack-field[data-field="title"]');
    const body = await page.locator('.stack-run .modal-body').innerText();
    assert(/^Every kind of setting\.\n+Needs: nothing much\n/.test(body), body);
    eq(await page.locator('#stack-namespace').inputValue(), 'demo');
    eq(await fieldRow('namespace').locator('.field-hint').innerText(), 'Made if it is missing.');
    eq(await input('title').getAttribute('placeholder'), 'A title');
    eq(await fieldRow('title').innerText(), 'Title optional\nShown on the page.');
    eq(await fieldRow('size').locator('.field-label').innerText(), 'Size *');
    eq(await fieldRow('adminPassword').locator('.field-label').innerText(), 'Admin password', 'a made password is neither required nor optional');
    eq(await input('size').getAttribute('type'), 'number');
    eq(await input('size').inputValue(), '3');
    eq(await input('contact').getAttribute('type'), 'email');
    eq(await input('cache').getAttribute('type'), 'checkbox');
    eq(await input('mode').locator('option').allInnerTexts(), ['small', 'large']);
    eq(await input('domain').getAttribute('class'), 'input mono');
    // The cluster's classes are not known yet: plain text inputs.
    eq(await fieldRow('ingressClass').locator('input').count(), 1);
    eq(await fieldRow('storage').locator('input').inputValue(), 'fast');
    eq(await page.locator('.stack-field[data-field="cacheSize"]').count(), 0, 'showIf holds back cacheSize');
  });

  await step('with the cluster options the class fields become choices, a value not among them added', async () => {
    await fake(() => {
      const s = window.__stacks;
      s.holdOptions = false;
      for (const id of s.heldOptions.splice(0)) window.__fake.result(id, s.options);
    });
    await page.waitForSelector('.stack-field[data-field="ingressClass"] select');
    eq(await input('ingressClass').locator('option').allInnerTexts(), ['Cluster default (traefik)', 'traefik']);
    eq(await input('issuer').locator('option').allInnerTexts(), ['None: plain HTTP', 'letsencrypt']);
    eq(await input('storage').locator('option').allInnerTexts(), ['Cluster default', 'standard', 'fast']);
    eq(await input('storage').inputValue(), 'fast');
  });

  await step('a password hides until Show; "Make a new password" only empties it', async () => {
    const pw = fieldRow('adminPassword').locator('input');
    eq(await pw.getAttribute('type'), 'password');
    eq(await pw.inputValue(), 'made-1');
    await fieldRow('adminPassword').getByRole('button', { name: 'Show' }).click();
    eq(await pw.getAttribute('type'), 'text');
    await fieldRow('adminPassword').getByRole('button', { name: 'Hide' }).click();
    eq(await pw.getAttribute('type'), 'password');
    await fieldRow('adminPassword').getByRole('button', { name: 'Make a new password' }).click();
    eq(await pw.inputValue(), '');
  });

  await step('later plans go 300 ms after the last change, with the form\'s values', async () => {
    const T = Math.ceil((await page.evaluate(() => Date.now())) / 1000) * 1000 + 1000;
    await page.clock.pauseAt(T);
    const before = await plans();
    await input('title').fill('Hello');
    await page.clock.runFor(200);
    await input('title').fill('Hello there');
    await page.clock.runFor(299);
    eq(await plans(), before, 'nothing before 300 ms of quiet');
    await page.clock.runFor(1);
    await until(page, (n) => window.__fake.named('Stacks.Plan').length === n + 1, before);
    const req = await lastPlan();
    eq([req.values.title, req.values.adminPassword, req.values.size], ['Hello there', '', '3']);
    eq(req.overrides, undefined);
    // Its answer, before the next step holds the plans back.
    await page.clock.runFor(5);
    await until(page, () => !!document.querySelector('.stack-field[data-field="title"]'));
  });

  await step('an answer that comes after a newer request is dropped', async () => {
    await fake(() => (window.__stacks.hold = true));
    try {
      await input('title').fill('first');
      await page.clock.runFor(300);
      await page.clock.runFor(1);
      await until(page, () => window.__stacks.held.length === 1);
      await input('title').fill('second');
      await page.clock.runFor(300);
      await page.clock.runFor(1);
      await until(page, () => window.__stacks.held.length === 2);
      await answerHeld(1, { warnings: ['from the second'] });
      await answerHeld(0, { warnings: ['from the first'] });
      await page.clock.runFor(10);
      await until(page, () => document.querySelector('.stack-warning')?.textContent === 'from the second');
      await page.clock.runFor(10);
      eq(await page.locator('.stack-warning').allInnerTexts(), ['from the second']);
      eq(await held(), 2);
    } finally {
      await fake(() => {
        window.__stacks.hold = false;
        window.__stacks.held.length = 0;
      });
      await page.clock.resume();
    }
  });

  await step('showIf shows a field while its bool is on; an advanced error shows as " · needs a look"', async () => {
    await input('cache').check();
    await page.waitForSelector('.stack-field[data-field="cacheSize"]');
    // The plan for it answered: the component it switches on is no longer off. Before, the answer
    // could redraw the form under the next click.
    await until(page, () => {
      const head = document.querySelector('.stack-comp[data-component="extra"] .stack-comp-head');
      return !!head && !head.innerText.split('\n').includes('off');
    });
    await input('cache').uncheck();
    await until(page, () => !document.querySelector('.stack-field[data-field="cacheSize"]'));
    // Retention is required and blank: its error is behind the closed disclosure.
    await until(page, () => document.querySelector('.stack-more-toggle')?.textContent === ' More settings · needs a look');
    await page.locator('.stack-more-toggle').click();
    eq(await page.locator('.stack-more-toggle').innerText(), 'More settings');
    eq(await fieldRow('retention').locator('.field-hint').innerText(), 'required');
  });

  await step('Run waits for a clean plan: field errors, a component error, the missing helm', async () => {
    assert(await runButton().isDisabled(), 'retention is required');
    await input('retention').fill('7d');
    await until(page, () => !document.querySelector('.modal-foot .btn-primary').disabled);
    await input('size').fill('');
    await until(page, () => document.querySelector('.modal-foot .btn-primary').disabled);
    eq(await fieldRow('size').locator('.field-hint').innerText(), 'required');
    await input('size').fill('4');
    await until(page, () => !document.querySelector('.modal-foot .btn-primary').disabled);
    await fake(() => (window.__stacks.compErrors = { chart: 'invalid YAML: mapping values are not allowed' }));
    await input('title').fill('again');
    await until(page, () => document.querySelector('.modal-foot .btn-primary').disabled);
    assert((await page.locator('.stack-comp[data-component="chart"]').innerText()).includes('error'), 'error badge');
    await fake(() => (window.__stacks.compErrors = {}));
    await input('title').fill('once more');
    await until(page, () => !document.querySelector('.modal-foot .btn-primary').disabled);
    eq(await page.locator('.stack-target').evaluate((e) => e.textContent.replace(/^[A-Z]+/, '')), ` into ${dev.name} / demo`);
  });

  await step('the domain box: public addresses, DNS advice with no ingress addresses, the missing issuer', async () => {
    eq(await page.locator('.stack-domain .stack-group-title').innerText(), 'Reach it from outside the cluster');
    await input('domain').fill('bad');
    await until(page, () => document.querySelector('.stack-field[data-field="domain"] .field-hint')?.textContent.startsWith('not a domain'));
    eq(await page.locator('.stack-previews').count(), 0, 'a domain with an error is not previewed');
    await input('domain').fill('Demo.Example.com');
    await until(page, () => !document.querySelector('.stack-field[data-field="domain"] .tone-bad.field-hint'));
    eq(await page.locator('.stack-previews li').allInnerTexts(), ['Demo will be at http://demo.example.com/ui', 'Hook: servers send to http://demo.example.com']);
    await input('issuer').selectOption('letsencrypt');
    await until(page, () => document.querySelector('.stack-previews li')?.textContent === 'Demo will be at https://demo.example.com/ui');
    eq(await page.locator('.stack-dns').allInnerTexts(), ["Point the DNS of this domain at the public address of the cluster's ingress controller, or of its nodes, with ports 80 and 443 open."]);
    eq(await page.locator('.stack-no-issuer').count(), 0);
  });

  await step('components: numbers, kinds, namespaces, off; an edited manifest is sent and can be dropped', async () => {
    const heads = await page.locator('.stack-comp-head').allInnerTexts();
    eq(heads, ['1\nApp\nManifest', '2\nChart\nHelm chart', '3\nExtra\nManifest\noff', '4\nCRDs\nManifests from URLs\nin demo-system']);
    eq(await page.locator('.stack-comp[data-component="chart"] .stack-comp-source').innerText(), 'https://charts.example.com thing');
    assert(await page.locator('.stack-comp[data-component="extra"] .stack-comp-head').isDisabled(), 'a skipped component does not open');
    await page.locator('.stack-comp[data-component="crds"] .stack-comp-head').click();
    eq(await page.locator('.stack-comp-body').innerText(), 'Tarnwick downloads these and applies what they hold. Objects without a namespace go into demo-system.');
    await page.locator('.stack-comp[data-component="chart"] .stack-comp-head').click();
    eq((await page.locator('.stack-comp-body .cm-content').innerText()).trimEnd(), "# The chart's defaults.");
    assert((await page.locator('.stack-comp-body p').innerText()).startsWith("The chart's values, as they will be given. Edit to change them for this run."), 'helm note');
    await page.locator('.stack-comp[data-component="app"] .stack-comp-head').click();
    eq(await page.locator('.stack-comp-body .cm-content').innerText(), 'kind: Deployment');
    const before = await plans();
    await page.locator('.stack-comp-body .cm-content').click();
    await page.keyboard.press('End');
    await page.keyboard.type('X');
    await until(page, (n) => window.__fake.named('Stacks.Plan').at(-1)?.[1].overrides?.app === 'kind: DeploymentX' && window.__fake.named('Stacks.Plan').length > n, before);
    await until(page, () => document.querySelector('.stack-comp[data-component="app"] .stack-comp-head')?.textContent.includes('edited'));
    await page.getByRole('button', { name: 'Back to the settings' }).click();
    await until(page, () => !window.__fake.named('Stacks.Plan').at(-1)[1].overrides);
    await until(page, () => document.querySelector('.stack-comp-body .cm-content')?.textContent === 'kind: Deployment');
  });

  await step('an install in the namespace typed loads its recorded settings; the title says Update', async () => {
    await fake(() => {
      window.__stacks.recorded.old = {
        id: 'demo', name: 'Demo', namespace: 'old', status: 'installed', installed: '2026-01-10T10:00:00Z', updated: new Date(Date.now() - 300_000).toISOString(),
        components: [], values: { size: '9', title: 'Old title', retention: '30d' }, inCatalog: true, access: [], links: [],
      };
    });
    await page.locator('#stack-namespace').fill(' old ');
    eq(await page.locator('#stack-namespace').inputValue(), 'old', 'trimmed as typed');
    await until(page, () => document.querySelector('.stack-field[data-field="size"] input')?.value === '9');
    eq(await input('title').inputValue(), 'Old title');
    const asked = (await named('Stacks.Plan')).slice(-2).map((a) => a[1]);
    eq(asked[1].values, {}, 'planned afresh with empty values');
    eq(asked[1].namespace, 'old');
    eq(await title(), 'Update Demo');
    eq(await runButton().innerText(), 'Update');
    const bar = await page.locator('.stack-existing').innerText();
    assert(/^Demo is already in old installed, updated 5m(\d+s)? ago\. Running it again updates it with these settings\.$/.test(bar), bar);
    await page.locator('#stack-namespace').fill('Bad_NS');
    await until(page, () => document.querySelector('.stack-field[data-field="namespace"] .field-hint')?.textContent === 'lowercase letters, digits and dashes');
    await closeModal();
  });

  await step('DNS advice for public and for private ingress addresses; no ingress class offers Traefik', async () => {
    await fake(() => (window.__stacks.options = { ...window.__stacks.options, ingressAddresses: [{ service: 'kube-system/traefik', address: '34.1.2.3' }] }));
    await openForm('demo');
    await page.waitForSelector('.stack-field[data-field="ingressClass"] select');
    await input('domain').fill('a.example.com');
    await until(page, () => document.querySelector('.stack-dns'));
    eq(await page.locator('.stack-dns').allInnerTexts(), ['Point the DNS of this domain (an A record, or a CNAME for a host name) at 34.1.2.3 (kube-system/traefik).']);
    await closeModal();
    await fake(() => (window.__stacks.options = { ...window.__stacks.options, clusterIssuers: [], nodeAddresses: ['35.9.9.9'], ingressAddresses: [{ service: 'kube-system/traefik', address: '10.0.0.5', private: true }] }));
    await openForm('demo');
    await page.waitForSelector('.stack-field[data-field="ingressClass"] select');
    await input('domain').fill('a.example.com');
    await until(page, () => document.querySelectorAll('.stack-dns').length === 2);
    const advice = await page.locator('.stack-dns').allInnerTexts();
    assert(advice[0].startsWith('The ingress controller listens on 10.0.0.5: private addresses'), advice[0]);
    assert(advice[1].endsWith(' The nodes report the public addresses 35.9.9.9.'), advice[1]);
    eq(await page.locator('.stack-no-issuer').innerText(), 'No cert-manager issuer in this cluster: pages are served over plain HTTP. Traefik + cert-manager adds one.');
    await closeModal();
    await fake(() => (window.__stacks.options = { ...window.__stacks.options, ingressClasses: [], defaultIngressClass: '' }));
    await openForm('demo');
    await page.waitForSelector('.stack-domain .bar-warn');
    eq(await page.locator('.stack-domain .bar-warn').innerText(), 'This cluster has no ingress controller, so a domain would lead nowhere. Install one first.\nRun Traefik + cert-manager');
    await page.getByRole('button', { name: 'Run Traefik + cert-manager' }).click();
    await until(page, () => document.querySelector('.modal-title')?.textContent.includes('Run Traefik + cert-manager'));
    eq((await lastPlan()).stack, 'ingress');
    await closeModal();
  });

  await step('a Helm stack without helm: the error box and no Run', async () => {
    await fake(() => (window.__stacks.helmMissing = true));
    await openForm('loki');
    await page.waitForSelector('.stack-run .error-box');
    eq(await page.locator('.stack-run .error-title').innerText(), 'The helm command is not installed');
    eq(await page.locator('.stack-run .error-message').innerText(), 'This stack installs Helm charts. Install Helm (sudo snap install helm --classic), then try again.');
    assert(await runButton().isDisabled(), 'disabled');
    await fake(() => (window.__stacks.helmMissing = false));
    await closeModal();
  });

  await step('inside a form on a read-only cluster Run is disabled with the reason', async () => {
    await page.locator(`.rail-btn[data-cluster="${euLive.id}"]`).click();
    await page.keyboard.press('Control+k');
    await page.waitForSelector('.palette');
    await page.keyboard.type('Run Valkey');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.stack-run');
    await page.waitForSelector('.stack-comp');
    assert(await runButton().isDisabled(), 'disabled');
    eq(await runButton().getAttribute('title'), 'eu-live is read-only');
    await closeModal();
    eq((await named('Stacks.Install')).length, 0);
  });

  await step('on a production cluster Run asks for the typed name, then the dialog follows the job', async () => {
    await openSection(staging);
    await openForm('valkey');
    await page.waitForSelector('.stack-comp');
    await until(page, () => !document.querySelector('.modal-foot .btn-primary').disabled);
    await runButton().click();
    await page.waitForSelector('.prod-confirm');
    eq(await page.locator('.prod-confirm .modal-title').innerText(), 'Run Valkey in production?');
    eq(await page.locator('.prod-confirm .confirm-message').innerText(), '1 components are installed into valkey of staging.');
    const ok = page.locator('.prod-confirm').getByRole('button', { name: 'Run' });
    assert(await ok.isDisabled(), 'needs the name');
    await page.locator('.prod-confirm input').fill('staging');
    await ok.click();
    await page.waitForSelector('.stack-job');
    const [cluster, req] = (await named('Stacks.Install')).at(-1);
    eq([cluster, req], [staging.id, { stack: 'valkey', namespace: 'valkey', values: {} }]);
    eq(await title(), 'Installing Valkey');
    await until(page, () => window.__stacks.follows.at(-1)?.id === String(window.__stacks.jobs));
    await closeModal();
    await dismissToasts();
    await openSection(dev);
  });
}
