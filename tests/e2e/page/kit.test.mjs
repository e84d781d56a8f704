// The shared pieces in Chromium with a scripted bridge and a controlled clock: Markdown against
// hostile input, the confirmation dialog, the impact card's wait, toasts' lifetimes.
import { assert, browser, done, eq, fakeBridge, kitDist, serve, step, until } from './harness.mjs';

const dist = await kitDist();
const server = await serve(dist);
const b = await browser({ width: 1000, height: 700 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
await page.addInitScript(fakeBridge);
await page.addInitScript(() => {
  window.__answers['Kube.OpenURL'] = () => null;
});
await page.clock.install({ time: new Date('2026-01-10T12:00:00Z') });
await page.goto(server.url);
await until(page, () => !!window.kit);
// From here on time moves only when a step says so.
await page.clock.pauseAt(new Date('2026-01-10T12:00:05Z'));

// Markdown: [markdown, with an action handler, links whose clicks call onAction, OpenURL calls].
const table = [
  ['<img src=x onerror="window.__pwned=1">', true, [], []],
  ['<svg onload="window.__pwned=1"></svg><iframe src="javascript:window.__pwned=1"></iframe>', true, [], []],
  ['<a href="https://example.com" onclick="window.__pwned=1">raw</a>', true, [], []],
  ['[x](javascript:window.__pwned=1)', true, [], []],
  ['[x](JAVASCRIPT:window.__pwned=1)', false, [], []],
  ['[x](  javascript:window.__pwned=1)', true, [], []],
  ['[x](data:text/html,%3Cscript%3Ewindow.__pwned=1%3C/script%3E)', true, [], []],
  ['[x](vbscript:msgbox)', true, [], []],
  ['![i](javascript:window.__pwned=1)', true, [], []],
  ['[relative](../elsewhere) [rooted](/root) [anchor](#top) [query](?a=1)', true, [], []],
  ['[act](tarnwick:restart?kind=Deployment&name=web)', true, ['tarnwick:restart?kind=Deployment&name=web'], []],
  ['[ACT](TARNWICK:logs?kind=Pod&name=p)', true, ['TARNWICK:logs?kind=Pod&name=p'], []],
  ['[act](tarnwick:restart?kind=Deployment&name=web)', false, [], []],
  ['[web](https://example.com/a?b=1)', false, [], ['https://example.com/a?b=1']],
  ['[WEB](HTTPS://EXAMPLE.COM/X)', true, [], ['HTTPS://EXAMPLE.COM/X']],
  ['[mail](mailto:ops@example.com) and http://plain.example', false, [], ['mailto:ops@example.com', 'http://plain.example']],
  ['[ftp](ftp://host/file)', false, [], []],
];

for (const [md, action, wantActions, wantOpened] of table) {
  await step(`markdown ${action ? 'with' : 'without'} actions: ${md.slice(0, 60)}`, async () => {
    const url = page.url();
    await page.evaluate(() => {
      window.__actions.length = 0;
      window.__fake.calls.length = 0;
    });
    await page.evaluate(([t, a]) => window.kit.markdown(t, a), [md, action]);
    await page.waitForSelector('#stage .md');
    const links = await page.locator('#stage a').count();
    for (let i = 0; i < links; i++) await page.locator('#stage a').nth(i).click();
    await page.clock.runFor(50);
    const r = await page.evaluate(() => ({
      pwned: window.__pwned === 1,
      onAttrs: [...document.querySelectorAll('#stage *')].flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
      bad: [...document.querySelectorAll('#stage svg, #stage iframe, #stage script, #stage object, #stage embed')].length +
        [...document.querySelectorAll('#stage img')].filter((i) => /^\s*(javascript|vbscript|data:text)/i.test(i.getAttribute('src') ?? '')).length,
      actions: [...window.__actions],
      opened: window.__fake.named('Kube.OpenURL').map((a) => a[0]),
      pages: 0,
    }));
    eq(r.pwned, false, 'flag');
    eq(r.onAttrs, [], 'on* attributes');
    eq(r.bad, 0, 'active elements');
    eq(r.actions, wantActions, 'actions');
    eq(r.opened, wantOpened, 'opened');
    eq(page.url(), url, 'address');
    eq(b.ctx.pages().length, 1, 'windows');
  });
}

await step('raw HTML shows as literal text', async () => {
  await page.evaluate(() => window.kit.markdown('a <b>bold</b> & "q"', true));
  await page.waitForSelector('#stage .md');
  eq(await page.locator('#stage .md').innerText(), 'a <b>bold</b> & "q"');
});

const answers = () => page.evaluate(() => window.__answers_seen.splice(0));
const confirmBtn = () => page.locator('.modal [data-confirm]');

await step('type-to-confirm: Enter does nothing until the name matches', async () => {
  await page.evaluate(() => window.kit.ask({ title: 'Scale web?', message: 'Sets replicas.', confirmLabel: 'Scale', danger: true, typeToConfirm: 'prod-eu' }));
  await page.waitForSelector('.modal.prod-confirm');
  assert(await confirmBtn().isDisabled(), 'confirm starts disabled');
  const field = page.getByLabel('Type prod-eu to confirm');
  assert(await field.evaluate((e) => e === document.activeElement), 'the type field has the focus');
  assert((await page.locator('.prod-strip').innerText()).includes('This is the production cluster prod-eu.'), 'warning strip');
  await page.keyboard.press('Enter');
  await field.fill('prod-e');
  await page.keyboard.press('Enter');
  await page.clock.runFor(10);
  eq(await answers(), [], 'no answer yet');
  assert(await page.locator('.modal').isVisible(), 'still open');
  await field.fill('  prod-eu ');
  assert(!(await confirmBtn().isDisabled()), 'enabled once it matches');
  await page.keyboard.press('Enter');
  await page.clock.runFor(10);
  eq(await answers(), [{ ok: true, value: '', checked: false }]);
  eq(await page.locator('.modal').count(), 0, 'closed');
});

await step('Escape cancels; the check box is reported also on cancel', async () => {
  await page.evaluate(() => window.kit.ask({ title: 'Delete pod?', checkbox: 'Force', confirmLabel: 'Delete', danger: true }));
  await page.waitForSelector('.modal');
  assert(await confirmBtn().evaluate((e) => e === document.activeElement), 'confirm button focused');
  await page.getByLabel('Force').check();
  await page.keyboard.press('Escape');
  await page.clock.runFor(10);
  eq(await answers(), [{ ok: false, value: '', checked: true }]);
});

await step('a second ask answers the first "not confirmed"', async () => {
  await page.evaluate(() => window.kit.ask({ title: 'First' }));
  await page.evaluate(() => window.kit.ask({ title: 'Second' }));
  await page.clock.runFor(10);
  eq(await answers(), [{ ok: false, value: '', checked: false }]);
  eq(await page.locator('.modal-title').innerText(), 'Second');
  await page.locator('.modal .btn', { hasText: 'Cancel' }).click();
  await page.clock.runFor(10);
  eq(await answers(), [{ ok: false, value: '', checked: false }]);
});

await step('impact card: one load for quick changes, newest value, again 250 ms after a change', async () => {
  await page.evaluate(() => (window.__impact.length = 0));
  await page.evaluate(() => window.kit.ask({ title: 'Scale web', input: { label: 'Replicas', type: 'number', value: '3' }, withImpact: 'ok' }));
  await page.waitForSelector('.impact');
  assert((await page.locator('.impact').innerText()).includes('Looking at what depends on it…'), 'loading line');
  await page.clock.runFor(100);
  await page.getByLabel('Replicas').fill('35');
  await page.clock.runFor(249);
  eq(await page.evaluate(() => window.__impact.map((c) => c.value)), [], 'no call inside the wait');
  await page.clock.runFor(1);
  await page.waitForSelector('.impact-item');
  eq(await page.evaluate(() => window.__impact.map((c) => c.value)), ['35'], 'one call with the newest value');
  eq(await page.locator('.impact-item').allInnerTexts(), ['Scaling to 35 stops the only replica', 'A PodDisruptionBudget allows no disruption', 'Two services select its pods']);
  eq(await page.locator('.impact-item svg').evaluateAll((s) => s.map((e) => e.getAttribute('aria-label'))), ['danger', 'warning', 'info']);
  await page.getByLabel('Replicas').fill('4');
  await page.clock.runFor(249);
  eq(await page.evaluate(() => window.__impact.length), 1);
  await page.clock.runFor(1);
  await until(page, () => window.__impact.length === 2);
  eq(await page.evaluate(() => window.__impact[1].value), '4');
  await page.keyboard.press('Escape');
  await page.clock.runFor(10);
  await answers();
});

for (const [mode, text] of [['empty', 'Nothing else in the cluster depends on it.'], ['fail', 'could not work out the impact: no access']]) {
  await step(`impact card: ${mode}`, async () => {
    await page.evaluate((m) => window.kit.ask({ title: `Impact ${m}`, withImpact: m }), mode);
    await page.clock.runFor(260);
    await until(page, (t) => document.querySelector('.impact')?.textContent?.includes(t), text);
    await page.keyboard.press('Escape');
    await page.clock.runFor(10);
    await answers();
  });
}

await step('toasts: bad ones stay 9 s, others 4 s; closing one removes only it', async () => {
  await page.evaluate(() => {
    window.kit.toast('error', 'Could not scale', 'forbidden');
    window.kit.toast('ok', 'Scaled');
    window.kit.toast('info', 'Note', 'line one\nline two');
    window.kit.toast('ok', 'Second ok');
  });
  const titles = () => page.locator('.toast-title').allInnerTexts();
  eq(await titles(), ['Could not scale', 'Scaled', 'Note', 'Second ok']);
  await page.locator('.toast', { hasText: 'Second ok' }).getByLabel('Dismiss').click();
  eq(await titles(), ['Could not scale', 'Scaled', 'Note']);
  await page.clock.runFor(3990);
  eq((await titles()).length, 3);
  await page.clock.runFor(20);
  eq(await titles(), ['Could not scale']);
  await page.clock.runFor(4980);
  eq(await titles(), ['Could not scale']);
  await page.clock.runFor(20);
  eq(await titles(), []);
});

await step('withToast: a failure shows the back end\'s text, a success its title', async () => {
  await page.evaluate(() => window.kit.withToast(true));
  await page.waitForSelector('.toast-bad');
  eq(await page.locator('.toast-bad .toast-detail').last().innerText(), 'forbidden by the server');
  await page.evaluate(() => window.kit.withToast(false));
  await page.waitForSelector('.toast-ok');
  await page.clock.runFor(9100);
});

await step('diff view: a fold of 47, 7 lines, a fold of 47; whole spec shows 101', async () => {
  const before = Array.from({ length: 100 }, (_, i) => `l${i}`).join('\n');
  const after = Array.from({ length: 100 }, (_, i) => `l${i}`);
  after.splice(50, 0, 'new');
  await page.evaluate(([x, y]) => window.kit.diff(x, y), [before, after.join('\n')]);
  await page.waitForSelector('.diff');
  eq(await page.locator('.diff-fold').allInnerTexts(), ['⋯ 47 unchanged lines', '⋯ 47 unchanged lines']);
  eq(await page.locator('.diff-line').count(), 7);
  assert((await page.locator('.diff-head').innerText()).includes('+1'), 'additions');
  assert((await page.locator('.diff-head').innerText()).includes('−0'), 'deletions');
  await page.getByText('Whole spec').click();
  eq(await page.locator('.diff-line').count(), 101);
  assert(await page.getByText('Changes only').isVisible(), 'switch reads Changes only');
  await page.evaluate(() => window.kit.diff('same\n', 'same'));
  await page.waitForSelector('.diff-none');
});

await step('crash boundaries: a view shows "This view crashed"; a new key clears a crashed dialog', async () => {
  await page.evaluate(() => window.kit.crash('boom-view', false));
  await page.waitForSelector('.crash');
  eq(await page.locator('.crash-title').innerText(), 'This view crashed');
  assert((await page.locator('.crash-text').innerText()).includes('boom-view exploded'), 'stack shown');
  await page.evaluate(() => window.kit.crash('boom-dialog', true));
  await page.waitForSelector('.modal');
  eq(await page.locator('.modal-title').innerText(), 'This dialog crashed');
  await page.evaluate(() => window.kit.crash('another dialog', true));
  await page.waitForSelector('.calm');
  eq(await page.locator('.modal').count(), 0);
  await page.evaluate(() => window.kit.crash('boom-again', true));
  await page.locator('.modal-foot .btn', { hasText: 'Close' }).click();
  eq(await page.locator('#stage').innerText(), '');
});

await b.close();
await server.close();
done();
