// The logs, shell, port-forward and search views in Chromium with a scripted bridge: log levels
// and the filter, option changes that replace the stream, the line bound, saving, terminal input,
// resize and split characters, the forward prompt and list, the search's debounce and grouping.
import { assert, browser, done, eq, fakeBridge, kitDist, serve, step, until } from './harness.mjs';

const dist = await kitDist('streams');
const server = await serve(dist);
const b = await browser({ width: 1200, height: 800 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
await page.addInitScript(fakeBridge);
await page.addInitScript(() => {
  const P = () => window.__fake.PENDING;
  Object.assign(window.__answers, {
    'Kube.Logs': P, 'Kube.WorkloadLogs': P, 'Kube.Exec': P, 'Kube.Search': P,
    'Kube.PortForwards': () => window.__forwards ?? [],
    'Kube.SaveText': () => window.__savePath ?? '',
    'Kube.ExecInput': () => null,
    'Kube.OpenURL': () => null,
    'Kube.StopPortForward': ([id]) => { window.__forwards = (window.__forwards ?? []).filter((f) => f.id !== id); return null; },
  });
});
await page.clock.install();
await page.goto(server.url);
await until(page, () => !!window.streamsKit);

// The channel id and call id of the n-th call (from the end with a negative n) of a method.
const callOf = (method, n = -1) => page.evaluate(([m, i]) => {
  const c = window.__fake.calls.filter((x) => x.method === m).at(i);
  return c ? { id: c.id, args: c.args, ch: c.args.find((a) => a && typeof a === 'object' && '$channel' in a)?.$channel } : null;
}, [method, n]);
const count = (method) => page.evaluate((m) => window.__fake.named(m).length, method);
const send = (ch, v) => page.evaluate(([c, x]) => window.__fake.chan(c, x), [ch, v]);
const finish = (id, error) => page.evaluate(([i, e]) => (e ? window.__fake.error(i, e) : window.__fake.result(i, null)), [id, error]);
const closed = () => page.evaluate(() => [...window.__fake.closed]);
const toasts = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.innerText.replace(/\s+/g, ' ').trim()));
const bodyRows = () => page.locator('.logs-body .log-line').allInnerTexts();
const waitCalls = (method, n) => until(page, ([m, k]) => window.__fake.named(m).length >= k, [method, n]);

const pod = { metadata: { name: 'web-0', namespace: 'shop' }, spec: { initContainers: [{ name: 'setup' }], containers: [{ name: 'app' }] } };
const podEntry = { gvr: { group: '', version: 'v1', resource: 'pods' }, kind: 'Pod', namespace: 'shop', name: 'web-0' };

await step('a pod with one init and one regular container: the choice shows both, the stream asks for the regular one', async () => {
  await page.evaluate(([e, o]) => window.streamsKit.logs('c1', e, o), [podEntry, pod]);
  await waitCalls('Kube.Logs', 1);
  const c = await callOf('Kube.Logs');
  eq(c.args.slice(0, 4), ['c1', 'shop', 'web-0', { container: 'app', tailLines: 500, follow: true, previous: false, timestamps: false }]);
  eq(await page.locator('select[title=Container] option').allInnerTexts(), ['setup', 'app']);
  eq(await page.locator('select[title="Lines to start with"] option').allInnerTexts(), ['Last 100', 'Last 200', 'Last 500', 'Last 1000', 'Last 5000', 'All lines']);
  assert(await page.locator('.logs .spin').count() === 1, 'a spinner while loading');
});

await step('levels colour the lines; the filter keeps matches and marks them, all as text', async () => {
  const c = await callOf('Kube.Logs');
  await send(c.ch, ['level=error msg=boom', 'WARN disk almost full', 'level=debug noise', 'plain line', '<img src=x onerror="window.__pwned=1"> boom twice']);
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 5);
  eq(await page.locator('.logs-body .lv-error').count(), 1);
  eq(await page.locator('.logs-body .lv-warn').count(), 1);
  eq(await page.locator('.logs-body .lv-debug').count(), 1);
  assert(await page.locator('[title=Streaming]').count() === 1, 'the live dot');
  await page.getByPlaceholder('Filter lines').fill('BOOM');
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 2);
  eq(await page.locator('.logs-body mark').allInnerTexts(), ['boom', 'boom']);
  eq(await page.locator('.logs-body img').count(), 0);
  eq(await page.evaluate(() => window.__pwned ?? 0), 0);
  await page.getByPlaceholder('Filter lines').fill('');
});

await step('tail, follow, previous and container changes close the old stream and open a new one', async () => {
  const changes = [
    [() => page.locator('select[title="Lines to start with"]').selectOption('100'), { tailLines: 100 }],
    [() => page.getByLabel('Follow').uncheck(), { follow: false }],
    [() => page.getByLabel('Previous').check(), { previous: true }],
    [() => page.locator('select[title=Container]').selectOption('setup'), { container: 'setup' }],
  ];
  let want = { container: 'app', tailLines: 500, follow: true, previous: false, timestamps: false };
  for (const [act, change] of changes) {
    const before = await callOf('Kube.Logs');
    const n = await count('Kube.Logs');
    await act();
    await waitCalls('Kube.Logs', n + 1);
    want = { ...want, ...change };
    const now = await callOf('Kube.Logs');
    eq(now.args[3], want, JSON.stringify(change));
    assert((await closed()).includes(before.ch), `stream ${before.ch} closed`);
    eq(await bodyRows(), [], 'the view starts empty');
  }
});

await step('a failing stream shows its text alone; the end of a stream says so', async () => {
  let c = await callOf('Kube.Logs');
  await send(c.ch, ['one']);
  await finish(c.id, 'container "setup" in pod "web-0" is waiting to start');
  await until(page, () => document.querySelector('.logs-error')?.textContent?.includes('waiting to start'));
  eq(await bodyRows(), []);
  await page.getByLabel('Previous').uncheck();
  await waitCalls('Kube.Logs', 6);
  c = await callOf('Kube.Logs');
  await send(c.ch, ['last words']);
  await finish(c.id);
  await until(page, () => document.querySelector('.logs-body')?.innerText.includes('— end of logs —'));
  eq(await bodyRows(), ['last words']);
});

await step('pause holds the view; resume shows what arrived; Clear empties it and the stream goes on', async () => {
  await page.locator('select[title="Lines to start with"]').selectOption('200');
  await waitCalls('Kube.Logs', 7);
  const c = await callOf('Kube.Logs');
  await send(c.ch, ['a']);
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 1);
  await page.getByRole('button', { name: 'Pause' }).click();
  await send(c.ch, ['b', 'c']);
  await page.clock.runFor(200);
  eq(await bodyRows(), ['a']);
  await page.getByRole('button', { name: 'Resume' }).click();
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 3);
  await page.getByRole('button', { name: 'Clear' }).click();
  eq(await bodyRows(), []);
  await send(c.ch, ['d']);
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 1);
  eq(await count('Kube.Logs'), 7, 'no new stream');
});

await step('save: nothing shown without a path; "Logs saved" with one; a failure says so', async () => {
  await page.evaluate(() => { window.__savePath = ''; });
  await page.getByRole('button', { name: 'Save the lines shown…' }).click();
  await waitCalls('Kube.SaveText', 1);
  eq((await callOf('Kube.SaveText')).args, ['web-0.log', 'd\n']);
  await page.clock.runFor(100);
  eq((await toasts()).filter((t) => t.includes('Logs saved')), []);
  await page.evaluate(() => { window.__savePath = '/home/u/web-0.log'; });
  await page.getByRole('button', { name: 'Save the lines shown…' }).click();
  await until(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Logs saved')));
  assert((await toasts()).some((t) => t.includes('/home/u/web-0.log')), 'the path');
  await page.evaluate(() => { window.__answers['Kube.SaveText'] = () => { throw new Error('disk full'); }; });
  await page.getByRole('button', { name: 'Save the lines shown…' }).click();
  await until(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Could not save the logs')));
  assert((await toasts()).some((t) => t.includes('disk full')), 'the reason');
  await page.getByRole('button', { name: 'Clear' }).click();
  assert(await page.getByRole('button', { name: 'Save the lines shown…' }).isDisabled(), 'disabled with no lines');
});

await step('first lines that overflow the box come in steps and end at the bottom, only those on screen', async () => {
  const c = await callOf('Kube.Logs');
  await send(c.ch, Array.from({ length: 300 }, (_, i) => `row ${i}`));
  await until(page, () => [...document.querySelectorAll('.logs-body .log-line')].at(-1)?.textContent === 'row 299');
  const rows = await bodyRows();
  assert(rows.length > 5 && rows.length < 100, `the rows on screen (${rows.length})`);
  eq(rows.at(-1), 'row 299');
  await page.getByRole('button', { name: 'Clear' }).click();
});

await step('the 50,001st line pushes the oldest out; past 5,000 lines one plain text, with a note', async () => {
  const c = await callOf('Kube.Logs');
  await page.evaluate((ch) => {
    for (let k = 0; k < 5; k++) window.__fake.chan(ch, Array.from({ length: 10_000 }, (_, i) => `line ${k * 10_000 + i}`));
    window.__fake.chan(ch, ['line 50000']);
  }, c.ch);
  await until(page, () => document.querySelector('.logs-dropped')?.textContent.includes('1 older ones were dropped'), undefined, 15000);
  eq(await page.locator('.logs-body .log-line').count(), 0, 'no rows in plain mode');
  // The first lines overflow the box: they are drawn a frame or two after the body is laid out.
  await until(page, () => document.querySelector('.logs-plain')?.textContent.endsWith('line 50000'));
  const inPage = await page.locator('.logs-plain').innerText();
  assert(inPage.split('\n').length < 500, `only the lines on screen are in the page (${inPage.split('\n').length})`);
  await page.evaluate(() => { window.__answers['Kube.SaveText'] = () => '/tmp/x.log'; });
  await page.getByRole('button', { name: 'Save the lines shown…' }).click();
  await waitCalls('Kube.SaveText', 4);
  const text = (await callOf('Kube.SaveText')).args[1];
  const lines = text.split('\n');
  eq([lines.length, lines[0], lines[49_999]], [50_001, 'line 1', 'line 50000']);
  await page.getByPlaceholder('Filter lines').fill('line 4999');
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 11);
  // The filter follows the live buffer: matches the bound drops leave, new ones come.
  await page.getByPlaceholder('Filter lines').fill('line 1000');
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 11);
  await page.evaluate((ch) => window.__fake.chan(ch, [...Array.from({ length: 10_000 }, (_, i) => `next ${i}`), 'line 1000 again']), c.ch);
  await until(page, () => document.querySelector('.logs-dropped')?.textContent.includes('10,002 older ones were dropped'));
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 9);
  eq((await bodyRows()).at(0), 'line 10002');
  eq((await bodyRows()).at(-1), 'line 1000 again');
  await page.getByPlaceholder('Filter lines').fill('');
});

await step('a very long line shows its start unwrapped and all of it wrapped; saved whole', async () => {
  const c = await callOf('Kube.Logs');
  await page.getByRole('button', { name: 'Clear' }).click();
  const long = `start ${'x'.repeat(5000)} end`;
  await send(c.ch, [long]);
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 1);
  const shown = (await bodyRows())[0];
  assert(shown.startsWith('start x') && shown.endsWith('x…') && shown.length === 2001, `cut unwrapped (${shown.length})`);
  await page.getByRole('button', { name: 'Wrap lines' }).click();
  await until(page, (n) => document.querySelector('.logs-body .log-line')?.textContent.length === n, long.length);
  await page.getByRole('button', { name: "Don't wrap lines" }).click();
  await page.getByRole('button', { name: 'Save the lines shown…' }).click();
  await until(page, (n) => window.__fake.named('Kube.SaveText').at(-1)?.[1].length === n, long.length + 1);
});

const dep = {
  metadata: { name: 'web', namespace: 'shop' },
  spec: { selector: { matchLabels: { app: 'web' } }, template: { spec: { containers: [{ name: 'app' }, { name: 'proxy' }] } } },
};
const depEntry = { gvr: { group: 'apps', version: 'v1', resource: 'deployments' }, kind: 'Deployment', namespace: 'shop', name: 'web' };

await step('a workload: its selector, all containers, pod chips that hide and show, timestamps restarting the stream', async () => {
  await page.evaluate(([e, o]) => window.streamsKit.logs('c1', e, o), [depEntry, dep]);
  await waitCalls('Kube.WorkloadLogs', 1);
  let c = await callOf('Kube.WorkloadLogs');
  eq(c.args.slice(0, 5), ['c1', 'shop', { app: 'web' }, '', { container: '', tailLines: 200, follow: true, previous: false, timestamps: true }]);
  eq(await page.locator('select[title=Container] option').allInnerTexts(), ['All containers', 'app', 'proxy']);
  eq((await page.locator('select[title="Lines to start with, of each container"] option').allInnerTexts())[0], 'Last 100 each');
  await send(c.ch, [
    { pod: 'web-b', container: 'app', time: '2026-01-10T12:00:00.250Z', text: 'from b' },
    { pod: 'web-a', container: 'proxy', time: '2026-01-10T12:00:01Z', text: 'from a' },
    { pod: '', container: '', time: '2026-01-10T12:00:02Z', text: 'pod web-c started', note: true },
  ]);
  await until(page, () => document.querySelectorAll('.pod-chip').length === 2);
  eq(await page.locator('.pod-chip').allInnerTexts(), ['a', 'b']);
  eq(await bodyRows(), ['b/app from b', 'a/proxy from a']);
  eq(await page.locator('.logs-body .logs-note').allInnerTexts(), ['— pod web-c started —']);
  await page.getByTitle('Hide web-b').click();
  eq(await bodyRows(), ['a/proxy from a']);
  await page.getByRole('button', { name: 'Show all' }).click();
  eq((await bodyRows()).length, 2);
  const before = c;
  await page.getByLabel('Timestamps').check();
  await waitCalls('Kube.WorkloadLogs', 2);
  assert((await closed()).includes(before.ch), 'the old stream closed');
  c = await callOf('Kube.WorkloadLogs');
  eq(c.args[4].timestamps, true);
  await send(c.ch, [{ pod: 'web-b', container: 'app', time: '2026-01-10T12:00:00.250Z', text: 'again' }]);
  await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 1);
  assert(/^\d\d:00:00\.250 b\/app again$/.test((await bodyRows())[0]), (await bodyRows())[0]);
  await page.getByRole('button', { name: 'Save the lines shown…' }).click();
  await waitCalls('Kube.SaveText', 5);
  eq((await callOf('Kube.SaveText')).args, ['web.log', '2026-01-10T12:00:00.250Z [b/app] again\n']);
  await page.locator('select[title=Container]').selectOption('proxy');
  await waitCalls('Kube.WorkloadLogs', 3);
  eq((await callOf('Kube.WorkloadLogs')).args[3], 'proxy');
});

await step('a Deployment without selector labels has no logs', async () => {
  await page.evaluate(([e, o]) => window.streamsKit.logs('c1', e, { ...o, spec: { selector: {} } }), [depEntry, dep]);
  await until(page, () => document.querySelector('#stage')?.textContent.includes('no logs'));
  const n = await count('Kube.WorkloadLogs');
  const before = await callOf('Kube.WorkloadLogs');
  assert((await closed()).includes(before.ch), 'the stream of the old view closed');
  eq(n, 3);
});

const shellPod = { metadata: { name: 'web-0', namespace: 'shop' }, spec: { containers: [{ name: 'app' }, { name: 'side' }] } };
const termText = () => page.evaluate(() => document.querySelector('.xterm-rows')?.textContent ?? '');

await step('shell: Exec with the session, the start-up size retried until taken, typed input, resizes', async () => {
  await page.evaluate(() => {
    window.__resizeFails = 2;
    window.__answers['Kube.ExecResize'] = () => {
      if (window.__resizeFails-- > 0) throw new Error('no such session');
      return null;
    };
  });
  await page.evaluate(([e, o]) => window.streamsKit.shell('c1', e, o), [podEntry, shellPod]);
  await waitCalls('Kube.Exec', 1);
  const c = await callOf('Kube.Exec');
  const [cl, ns, name, container, command, session] = c.args;
  eq([cl, ns, name, container, command], ['c1', 'shop', 'web-0', 'app', []]);
  assert(/^[0-9a-f]{32}$/.test(session), session);
  await until(page, () => document.querySelector('.xterm-rows')?.textContent.includes('Connecting to web-0/app…'));
  await page.clock.runFor(2000);
  await waitCalls('Kube.ExecResize', 3);
  await page.clock.runFor(3000);
  const sizes = await page.evaluate(() => window.__fake.named('Kube.ExecResize'));
  eq(sizes.length, 3, 'retried until one send succeeded, then no more');
  eq(sizes[0][0], session);
  assert(sizes[2][1] > 10 && sizes[2][2] > 5, JSON.stringify(sizes[2]));
  await page.locator('.xterm').click();
  await page.keyboard.type('ls');
  await page.keyboard.press('Enter');
  await until(page, () => window.__fake.named('Kube.ExecInput').map((a) => a[1]).join('') === 'ls\r');
  eq((await callOf('Kube.ExecInput')).args[0], session);
  await page.evaluate(() => { document.querySelector('#stage').style.width = '600px'; });
  await page.clock.runFor(500);
  await waitCalls('Kube.ExecResize', 4);
  const last = (await callOf('Kube.ExecResize')).args;
  assert(last[1] < sizes[2][1], `narrower: ${last[1]} < ${sizes[2][1]}`);
});

await step('shell: a UTF-8 "é" split across two messages shows once, whole; the end offers Reconnect', async () => {
  const c = await callOf('Kube.Exec');
  await send(c.ch, Buffer.from([0x68, 0x69, 0x20, 0xc3]).toString('base64'));
  await send(c.ch, Buffer.from([0xa9, 0x21]).toString('base64'));
  await until(page, () => document.querySelector('.xterm-rows')?.textContent.includes('hi é!'));
  assert(!(await termText()).includes('\ufffd'), 'no replacement character');
  await finish(c.id);
  await until(page, () => document.querySelector('.xterm-rows')?.textContent.includes('[session ended]'));
  await page.getByRole('button', { name: 'Reconnect' }).click();
  await waitCalls('Kube.Exec', 2);
  const again = await callOf('Kube.Exec');
  assert(again.args[5] !== c.args[5], 'a new session id');
  await page.locator('select[title=Shell]').selectOption('/bin/ash');
  await waitCalls('Kube.Exec', 3);
  eq((await callOf('Kube.Exec')).args[4], ['/bin/ash']);
  assert((await closed()).includes(again.ch), 'the replaced session closed');
  const last = await callOf('Kube.Exec');
  await finish(last.id, 'pods "web-0" not found');
  await until(page, () => document.querySelector('.xterm-rows')?.textContent.includes('pods "web-0" not found'));
  await page.evaluate(() => window.streamsKit.clear());
});

await step('forward prompt: port 80 starts empty; Start asks for any free port; the list shows it and stops it', async () => {
  await page.evaluate(() => {
    window.__answers['Kube.StartPortForward'] = ([cluster, namespace, pod, remotePort, local]) => {
      const f = { id: String((window.__forwards ?? []).length + 1), cluster, namespace, pod, remotePort, localPort: local || 41234 };
      window.__forwards = [...(window.__forwards ?? []), f];
      return f;
    };
    window.streamsKit.clusters([{ id: 'c1', name: 'staging' }]);
    window.streamsKit.forward('c1', 'shop', 'web-0', 80);
  });
  await page.waitForSelector('.modal');
  eq(await page.locator('.modal-title').innerText(), 'Forward port 80 of web-0');
  const field = page.getByLabel('Local port (empty for any free port)');
  eq([await field.inputValue(), await field.getAttribute('placeholder')], ['', 'auto']);
  await page.getByRole('button', { name: 'Start' }).click();
  await waitCalls('Kube.StartPortForward', 1);
  eq((await callOf('Kube.StartPortForward')).args, ['c1', 'shop', 'web-0', 80, 0]);
  await until(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Forwarding localhost:41234 → web-0:80')));
  await until(page, () => document.querySelector('[title="Port forwards"]')?.textContent === '1');
  await page.getByTitle('Port forwards').click();
  eq((await page.locator('.pf-item').innerText()).replace(/\s+/g, ' ').trim(), 'localhost:41234 → 80 staging · shop/web-0 Open in browser Stop');
  await page.locator('.pf-item').getByRole('button', { name: 'Open in browser' }).click();
  await waitCalls('Kube.OpenURL', 1);
  eq((await callOf('Kube.OpenURL')).args, ['http://127.0.0.1:41234']);
  await page.locator('.pf-item').getByRole('button', { name: 'Stop' }).click();
  await waitCalls('Kube.StopPortForward', 1);
  eq((await callOf('Kube.StopPortForward')).args, ['1']);
  await until(page, () => !document.querySelector('[title="Port forwards"]'));
});

await step('forward prompt: 8080 is pre-filled; a failure shows "Could not forward the port"; the list refreshes every 10 s', async () => {
  await page.evaluate(() => {
    window.__answers['Kube.StartPortForward'] = () => { throw new Error('pods "db-0" not found'); };
    window.streamsKit.forward('c1', 'shop', 'db-0', 8080);
  });
  await page.waitForSelector('.modal');
  eq(await page.getByLabel('Local port (empty for any free port)').inputValue(), '8080');
  await page.getByRole('button', { name: 'Start' }).click();
  await until(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Could not forward the port') && t.textContent.includes('db-0')));
  eq(await page.evaluate(() => window.__forward.at(-1)), null);
  await page.evaluate(() => { window.__forwards = [{ id: '7', cluster: 'c1', namespace: 'shop', pod: 'x', remotePort: 5432, localPort: 5432, error: 'lost connection to pod' }]; });
  await page.clock.runFor(10_000);
  await until(page, () => document.querySelector('[title="Port forwards"]')?.textContent === '1');
  await page.getByTitle('Port forwards').click();
  eq(await page.locator('.pf-error').innerText(), 'lost connection to pod');
  await page.keyboard.press('Escape');
});

const gvr = { group: '', version: 'v1', resource: 'pods' };
await step('search: help for a blank query, one call per settled query, Enter at once and not again', async () => {
  await page.evaluate(() => window.streamsKit.clusters([{ id: 'a', name: 'alpha' }, { id: 'b', name: 'beta' }, { id: 'h', name: 'hidden', hidden: true }]));
  await page.evaluate(() => window.streamsKit.search(''));
  await page.waitForSelector('.search-everywhere');
  assert((await page.locator('.search-help').innerText()).startsWith('Search all 2 clusters at once. Try:'), 'help');
  eq(await page.locator('.search-foot').innerText(), 'Filters: image: label: (or key=value) kind: ns: node: is:failing status:');
  await page.getByRole('button', { name: 'is:failing' }).click();
  eq(await page.locator('.search-everywhere input').inputValue(), 'is:failing');
  await page.clock.runFor(400);
  await waitCalls('Kube.Search', 1);
  eq((await callOf('Kube.Search')).args[0], { text: 'is:failing' });
  const input = page.locator('.search-everywhere input');
  await input.fill('');
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  for (const t of ['w', 'we', 'web']) {
    await input.fill(t);
    await page.clock.runFor(100);
  }
  eq(await count('Kube.Search'), 1, 'nothing while typing');
  await page.clock.runFor(400);
  await waitCalls('Kube.Search', 2);
  eq((await callOf('Kube.Search')).args[0], { text: 'web' });
  await input.fill('api');
  await input.press('Enter');
  await page.clock.runFor(10);
  await waitCalls('Kube.Search', 3);
  eq((await callOf('Kube.Search')).args[0], { text: 'api' });
  await page.clock.runFor(1000);
  eq(await count('Kube.Search'), 3, 'the delay ending with the same text searches no more');
  await page.clock.resume();
});

await step('search: hits grouped by cluster in arrival order, an error group for a failing cluster; choosing opens the object', async () => {
  const c = await callOf('Kube.Search');
  const prev = await callOf('Kube.Search', -2);
  assert((await closed()).includes(prev.ch), 'a newer query closed the older stream');
  await send(c.ch, [{ cluster: 'b', clusterName: 'beta', gvr, kind: 'Pod', namespace: 'shop', name: 'api-1', detail: 'Running · node-1' }]);
  await send(c.ch, [{ cluster: 'a', clusterName: 'alpha', gvr: { group: '', version: '', resource: '' }, kind: '', namespace: '', name: '', error: 'connection refused' },
    { cluster: 'b', clusterName: 'beta', gvr: { group: 'apps', version: 'v1', resource: 'deployments' }, kind: 'Deployment', namespace: 'shop', name: '<b>api</b>' }]);
  await until(page, () => document.querySelectorAll('.search-hit').length === 2);
  eq(await page.locator('.search-cluster').allInnerTexts(), ['beta', 'alpha']);
  eq(await page.locator('.search-group-count').allInnerTexts(), ['2', '0']);
  eq(await page.locator('.search-hit-error').allInnerTexts(), ['connection refused']);
  eq(await page.locator('.search-foot').innerText(), '2 results, searching…');
  eq(await page.locator('.search-hit b').count(), 0, 'names are text');
  await finish(c.id);
  await until(page, () => document.querySelector('.search-foot')?.textContent === '2 results');
  await page.locator('.search-hit', { hasText: 'api-1' }).click();
  eq(await page.evaluate(() => window.__closedSearch), 1);
  eq(await page.evaluate(() => window.streamsKit.app()), { active: 'b', details: [{ gvr, kind: 'Pod', namespace: 'shop', name: 'api-1' }] });
});

await step('search: every cluster failing shows one line each and 0 results; a failed call shows its text; Escape closes', async () => {
  await page.evaluate(() => window.streamsKit.search('x'));
  await waitCalls('Kube.Search', 4);
  let c = await callOf('Kube.Search');
  await send(c.ch, ['a', 'b'].map((id) => ({ cluster: id, clusterName: id, gvr, kind: '', namespace: '', name: '', error: `${id}: i/o timeout` })));
  await finish(c.id);
  await until(page, () => document.querySelector('.search-foot')?.textContent === '0 results');
  eq(await page.locator('.search-hit-error').allInnerTexts(), ['a: i/o timeout', 'b: i/o timeout']);
  await page.locator('.search-everywhere input').fill('y');
  await page.locator('.search-everywhere input').press('Enter');
  await waitCalls('Kube.Search', 5);
  c = await callOf('Kube.Search');
  await finish(c.id, 'no cluster to search');
  await until(page, () => document.querySelector('.search-error')?.textContent === 'no cluster to search');
  await page.keyboard.press('Escape');
  eq(await page.evaluate(() => window.__closedSearch), 2);
});

await step('no page errors', async () => eq(errors, []));

await b.close();
await server.close();
done();
