// Agents in the page, in Chromium with a scripted bridge: the approval window (countdown,
// production gate, closing rejects, above every other layer, long diffs), the title bar's
// agents button and the agents dialog (server switch, set-up snippets, token, access, activity).
import { execFileSync } from 'node:child_process';
import { assert, browser, done, eq, pageDist, serve, step, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const [dev, eu, staging, lab] = clusters;
const dist = await pageDist();
const server = await serve(dist);
const b = await browser({ width: 1360, height: 860 });
await b.ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
const errors = [];
const consoleText = [];
page.on('pageerror', (e) => errors.push(String(e)));
page.on('console', (m) => consoleText.push(m.text()));

const TOKEN = '0123456789abcdef0123456789abcdef0123456789abcdef';

function agentAnswers() {
  const a = window.__answers;
  const token = '0123456789abcdef0123456789abcdef0123456789abcdef';
  window.__pending = [];
  window.__setPending = (list) => {
    window.__pending = list;
    window.__fake.emit('agents:approvals', JSON.parse(JSON.stringify(list)));
  };
  a['Agents.Pending'] = () => window.__pending;
  a['Agents.Decide'] = ([id]) => {
    if (window.__failDecide) throw new Error('this request is no longer waiting: it was answered or expired');
    if (window.__holdDecide) return window.__fake.PENDING;
    setTimeout(() => window.__setPending(window.__pending.filter((r) => r.id !== id)), 0);
    return null;
  };
  window.__info = {
    enabled: false, running: false, url: 'http://127.0.0.1:47428/mcp', token,
    command: '/usr/bin/tarnwick', args: ['mcp', '--config', '/home/u/.local/share/tarnwick/mcp.json'],
    configPath: '/home/u/.local/share/tarnwick/mcp.json',
  };
  a['Agents.Info'] = () => window.__info;
  a['Agents.SetEnabled'] = ([on]) => {
    if (window.__failEnable) throw new Error('could not save the settings: disk full');
    window.__info = { ...window.__info, enabled: on, running: on && !window.__listenError, ...(window.__listenError && on ? { error: window.__listenError } : {}) };
    if (!on) delete window.__info.error;
    return window.__info;
  };
  a['Agents.RegenerateToken'] = () => {
    if (window.__failToken) throw new Error('could not save the settings');
    window.__info = { ...window.__info, token: 'f'.repeat(48) };
    return window.__info;
  };
  window.__activity = [];
  a['Agents.Activity'] = () => window.__activity;
  a['Agents.SetAccess'] = ([id, level]) => {
    if (window.__failAccess) throw new Error('could not save the settings: read-only file system');
    window.__access = { ...(window.__access ?? {}), [id]: level };
    return null;
  };
  // The cluster list carries the stored levels, and a hidden cluster may still be shared.
  const list = a['Clusters.List'];
  a['Clusters.List'] = () => {
    const r = list();
    r.clusters = r.clusters.map((c) => ({ ...c, agent: window.__access?.[c.id] ?? c.agent }));
    return r;
  };
}

const req = (id, over = {}) => ({
  id, client: 'claude-code', cluster: dev.id, clusterName: dev.name, production: false, action: 'scale',
  kind: 'Deployment', namespace: 'team-a', name: 'web', summary: 'Scale Deployment team-a/web to 3 replicas',
  created: '2026-01-10T11:00:00Z', expires: new Date(Date.now() + 300_000).toISOString(), ...over,
});
const prodReq = (id, over = {}) => req(id, { cluster: staging.id, clusterName: staging.name, production: true, ...over });

await page.clock.install();
await openApp(page, server.url, agentAnswers);
await page.waitForSelector('.home');
const named = (m) => page.evaluate((x) => window.__fake.named(x), m);
const toastText = () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | '));
const setPending = (list) => page.evaluate((l) => window.__setPending(l), list);
const win = page.locator('.modal.approval');
const approveBtn = win.getByRole('button', { name: 'Approve' });
const rejectBtn = win.getByRole('button', { name: 'Reject' });
const footer = () => win.locator('.approval-left').innerText();
const agentsBtn = page.locator('.icon-btn.agents-btn');
const decided = async () => (await named('Agents.Decide')).at(-1);
const gone = () => until(page, () => !document.querySelector('.modal.approval'));

await step('the agents button: its tooltip and count for 0, 1 and 2 waiting', async () => {
  eq(await agentsBtn.getAttribute('title'), 'AI agents (MCP)');
  eq(await agentsBtn.locator('.bell-count').count(), 0);
  assert(!(await agentsBtn.getAttribute('class')).includes('waiting'), 'not waiting');
  await setPending([req('r1')]);
  await until(page, () => document.querySelector('.agents-btn')?.title === '1 change waiting for your approval');
  eq(await agentsBtn.locator('.bell-count').innerText(), '1');
  assert((await agentsBtn.getAttribute('class')).includes('waiting'), 'waiting');
  await setPending([req('r1'), req('r2')]);
  await until(page, () => document.querySelector('.agents-btn')?.title === '2 changes waiting for your approval');
  eq(await agentsBtn.locator('.bell-count').innerText(), '2');
  await setPending([]);
  await gone();
  eq(await agentsBtn.getAttribute('title'), 'AI agents (MCP)');
});

await step('countdown: 5:00 then 4:59 a second later, 1:01, an expired 0:00, others waiting; the tick redraws the footer only', async () => {
  const T = Math.ceil((await page.evaluate(() => Date.now())) / 1000) * 1000 + 1000;
  await page.clock.pauseAt(T);
  const at = (ms) => new Date(T + ms).toISOString();
  await setPending([req('c1', { expires: at(300_999) }), req('c2', { expires: at(61_500) }), req('c3', { expires: at(-5_000) })]);
  await page.clock.runFor(1);
  await win.waitFor();
  eq(await footer(), '2 more waiting · expires in 5:00');
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((m) => (window.__mutations += m.length))
      .observe(document.querySelector('.modal.approval .modal-body'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.clock.runFor(1000);
  await until(page, () => document.querySelector('.approval-left')?.textContent === '2 more waiting · expires in 4:59');
  eq(await page.evaluate(() => window.__mutations), 0, 'body mutations on a tick');
  // Each new activity entry sends the same list again: the body stays as it is.
  await setPending([req('c1', { expires: at(300_999) }), req('c2', { expires: at(61_500) }), req('c3', { expires: at(-5_000) })]);
  await page.clock.runFor(1);
  await page.clock.runFor(10);
  await page.waitForTimeout(100);
  eq(await page.evaluate(() => window.__mutations), 0, 'body mutations on the same list');
  await setPending([req('c2', { expires: at(61_500) }), req('c3', { expires: at(-5_000) })]);
  await page.clock.runFor(1);
  await until(page, () => document.querySelector('.approval-left')?.textContent.includes('1:0'));
  eq(await footer(), '1 more waiting · expires in 1:00');
  await setPending([req('c3', { expires: at(-5_000) })]);
  await page.clock.runFor(1);
  await until(page, () => document.querySelector('.approval-left')?.textContent === 'expires in 0:00');
  await page.clock.runFor(2000);
  eq(await footer(), 'expires in 0:00');
  await page.clock.resume();
  const now = await page.evaluate(() => Date.now());
  await setPending([req('c4', { expires: new Date(now + 61_900).toISOString() })]);
  await until(page, () => document.querySelector('.approval-left')?.textContent === 'expires in 1:01');
  await setPending([]);
  await gone();
});

await step('title, summary and badge, the reason quoted, what this affects, the diffs; text only', async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  await setPending([req('s1', {
    client: `agent ${hostile}`, action: 'apply', summary: `Apply: create configmap cfg, update deployment web ${hostile}`,
    reason: `**The** load is high.\n<script>window.__pwned=1</script>`,
    impact: [
      { severity: 'danger', text: 'The only replica goes away' },
      { severity: 'warning', text: '2 pods are replaced' },
      { severity: 'info', text: 'Service web selects it' },
    ],
    diffs: [
      { kind: 'ConfigMap', namespace: 'team-a', name: 'cfg', action: 'create', before: '', after: 'a: 1\nb: 2\n' },
      { kind: 'Deployment', namespace: 'team-a', name: 'web', action: 'update', before: 'replicas: 2\n', after: 'replicas: 3\n' },
      { kind: 'Namespace', namespace: '', name: 'team-a', action: 'unchanged', before: 'x: 1\n', after: 'x: 1\n' },
    ],
  })]);
  await win.waitFor();
  eq(await win.locator('.modal-title').innerText(), `agent ${hostile} asks to apply`);
  assert((await win.locator('.modal-title svg').count()) === 1, 'the robot');
  eq(await page.evaluate(() => document.querySelector('.modal.approval').style.width), '760px');
  eq(await win.locator('.approval-summary-text').innerText(), `Apply: create configmap cfg, update deployment web ${hostile}`);
  eq(await win.locator('.approval-summary .badge').innerText(), 'kind-dev');
  assert((await win.locator('.approval-summary .badge').getAttribute('class')).includes('tone-info'), 'info tone');
  eq(await win.locator('.approval-reason-head').innerText(), `Why, says agent ${hostile}:`);
  eq(await win.locator('.approval-reason-text').innerText(), '**The** load is high.\n<script>window.__pwned=1</script>');
  eq(await win.locator('.approval-heading').innerText(), 'What this affects');
  eq(await win.locator('.impact-item svg').evaluateAll((l) => l.map((s) => s.getAttribute('aria-label'))), ['danger', 'warning', 'info']);
  eq(await win.locator('.impact-item').allInnerTexts(), ['The only replica goes away', '2 pods are replaced', 'Service web selects it']);
  const heads = win.locator('.approval-object-head');
  eq(await heads.allInnerTexts(), ['create\nConfigMap team-a/cfg', 'update\nDeployment team-a/web', 'unchanged\nNamespace team-a'].map((t) => t.replace('\n', '\n')));
  eq(await heads.locator('.badge').evaluateAll((l) => l.map((x) => x.className)), ['badge tone-ok', 'badge tone-info', 'badge tone-muted']);
  eq(await win.locator('.approval-object').nth(2).locator('.diff, .diff-none').count(), 0, 'no diff for unchanged');
  eq(await win.locator('.approval-object').nth(1).locator('.diff-add .diff-text').innerText(), 'replicas: 3');
  eq(await win.locator('img, script').count(), 0);
  eq(await page.evaluate(() => window.__pwned ?? 0), 0);
  assert((await approveBtn.getAttribute('class')).includes('btn-primary'), 'primary on a plain cluster');
  await rejectBtn.click();
  eq(await decided(), ['s1', false]);
  await gone();
  await until(page, () => document.querySelector('.toast')?.textContent.includes('Rejected'));
  assert((await toastText()).includes(`Apply: create configmap cfg, update deployment web ${hostile}`), 'summary as detail');
});

await step('"delete" takes the danger style on a plain cluster; approving shows "Approved"', async () => {
  await setPending([req('d1', { action: 'delete', summary: 'Delete Pod team-a/web-1' })]);
  await win.waitFor();
  assert((await approveBtn.getAttribute('class')).includes('btn-danger'), 'danger');
  await approveBtn.click();
  eq(await decided(), ['d1', true]);
  await gone();
  await until(page, () => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Approved') && t.textContent.includes('Delete Pod team-a/web-1')));
});

await step('the production gate: the exact name, with blanks around it, the wrong case, another name', async () => {
  await setPending([prodReq('p1')]);
  await win.waitFor();
  assert((await win.locator('.approval-summary .badge').getAttribute('class')).includes('tone-bad'), 'red badge');
  eq(await win.locator('.approval-prod').innerText(), 'This is the production cluster staging.');
  eq(await win.locator('.approval-prod b').innerText(), 'staging');
  eq(await win.locator('.approval-gate .field-label').innerText(), 'Type staging to approve');
  const input = win.locator('.approval-gate input');
  eq(await page.evaluate(() => document.activeElement === document.querySelector('.approval-gate input')), true, 'focused');
  eq([await input.getAttribute('placeholder'), await input.getAttribute('autocomplete'), await input.getAttribute('spellcheck')], ['staging', 'off', 'false']);
  assert((await approveBtn.getAttribute('class')).includes('btn-danger'), 'danger on production');
  for (const [typed, ok] of [['', false], ['Staging', false], ['STAGING', false], ['kind-dev', false], ['stagin', false], ['staging', true], ['  staging  ', true], ['\tstaging', true], ['staging x', false]]) {
    await input.fill(typed);
    eq(await approveBtn.isEnabled(), ok, `approve with ${JSON.stringify(typed)}`);
    eq(await rejectBtn.isEnabled(), true, 'reject stays');
  }
  await input.fill(' staging ');
  await page.screenshot({ path: '/tmp/agents-production.png' });
  await input.press('Enter');
  eq(await named('Agents.Decide').then((l) => l.filter((x) => x[0] === 'p1').length), 0, 'Enter decides nothing');
});

await step('two requests: after the first is answered the second shows with an empty field', async () => {
  await setPending([prodReq('p1'), prodReq('p2', { summary: 'Restart Deployment team-a/api', action: 'restart' })]);
  await until(page, () => document.querySelector('.approval-left')?.textContent.startsWith('1 more waiting · expires in '));
  eq(await win.locator('.approval-gate input').inputValue(), ' staging ', 'typed text stays while the same request shows');
  await approveBtn.click();
  eq(await decided(), ['p1', true]);
  await until(page, () => document.querySelector('.approval-summary-text')?.textContent === 'Restart Deployment team-a/api');
  eq(await win.locator('.approval-gate input').inputValue(), '');
  eq(await approveBtn.isEnabled(), false);
  assert(!(await footer()).includes('more waiting'), 'no others');
});

await step('Escape, the backdrop and the close button each reject', async () => {
  await page.keyboard.press('Escape');
  eq(await decided(), ['p2', false]);
  await gone();
  await setPending([req('e2')]);
  await win.waitFor();
  await page.mouse.click(20, 400);
  eq(await decided(), ['e2', false]);
  await gone();
  await setPending([req('e3')]);
  await win.waitFor();
  await win.getByRole('button', { name: 'Close' }).click();
  eq(await decided(), ['e3', false]);
  await gone();
});

await step('the window stands above the palette and dialogs, and takes Escape first', async () => {
  await page.locator('.palette-button').click();
  await page.waitForSelector('.palette');
  await setPending([req('z1')]);
  await win.waitFor();
  const top = await page.evaluate(() => {
    const r = document.querySelector('.modal.approval').getBoundingClientRect();
    return !!document.elementFromPoint(r.left + r.width / 2, r.top + 20)?.closest('.modal.approval');
  });
  eq(top, true, 'approval on top of the palette');
  await page.keyboard.press('Escape');
  eq(await decided(), ['z1', false]);
  await gone();
  await page.waitForSelector('.palette');
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.palette'));
  // The palette opened meanwhile opens beneath it.
  await setPending([req('z0')]);
  await win.waitFor();
  await page.keyboard.press('Control+k');
  await page.waitForSelector('.palette');
  eq(await page.evaluate(() => {
    const r = document.querySelector('.modal.approval').getBoundingClientRect();
    return !!document.elementFromPoint(r.left + r.width / 2, r.top + 20)?.closest('.modal.approval');
  }), true, 'still on top');
  await page.keyboard.press('Escape');
  eq(await decided(), ['z0', false]);
  await gone();
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.palette'));
  await agentsBtn.click();
  await page.waitForSelector('.agents-dialog');
  await setPending([req('z2')]);
  await win.waitFor();
  await page.keyboard.press('Escape');
  eq(await decided(), ['z2', false]);
  await gone();
  eq(await page.locator('.agents-dialog').count(), 1, 'the dialog beneath stays');
  await page.keyboard.press('Escape');
  await until(page, () => !document.querySelector('.agents-dialog'));
});

await step('a failed answer shows "Could not answer" with the back end\'s text and leaves the window', async () => {
  await setPending([req('f1')]);
  await win.waitFor();
  await page.evaluate(() => { window.__failDecide = true; });
  await approveBtn.click();
  await until(page, () => document.body.textContent.includes('Could not answer'));
  assert((await toastText()).includes('this request is no longer waiting: it was answered or expired'), 'error text');
  eq(await approveBtn.isEnabled(), true, 'busy cleared');
  await page.evaluate(() => { window.__failDecide = false; });
  await setPending([]);
  await gone();
});

await step('busy: both buttons wait for the answer; a second press asks nothing', async () => {
  await setPending([req('b1')]);
  await win.waitFor();
  await page.evaluate(() => { window.__holdDecide = true; });
  await approveBtn.click();
  await until(page, () => document.querySelector('.modal.approval .btn-primary')?.getAttribute('aria-busy') === 'true');
  eq(await rejectBtn.isEnabled(), false);
  await page.keyboard.press('Escape');
  eq((await named('Agents.Decide')).filter((x) => x[0] === 'b1').length, 1);
  await page.evaluate(() => {
    window.__holdDecide = false;
    const c = window.__fake.calls.filter((x) => x.method === 'Agents.Decide').at(-1);
    window.__fake.result(c.id, null);
    window.__setPending([]);
  });
  await gone();
});

await step('a 5,000-line diff draws only the lines on screen, and scrolling brings the rest', async () => {
  const big = Array.from({ length: 5000 }, (_, i) => `  key-${i}: value-${i}`).join('\n');
  const objects = [{ kind: 'ConfigMap', namespace: 'team-a', name: 'big', action: 'create', before: '', after: `data:\n${big}\n` }];
  for (let i = 0; i < 49; i++) objects.push({ kind: 'Service', namespace: 'team-a', name: `svc-${i}`, action: 'update', before: 'port: 80\n', after: 'port: 8080\n' });
  await setPending([req('big', { action: 'apply', summary: 'Apply: create configmap big, +49 more', diffs: objects })]);
  await win.waitFor();
  const box = win.locator('.approval-object').first().locator('.diff-body');
  // The diff is worked out in slices after the window shows: wait for its first lines.
  await box.locator('.diff-line').first().waitFor();
  const drawn = await box.locator('.diff-line').count();
  assert(drawn > 10 && drawn < 120, `drawn ${drawn}`);
  await box.evaluate((e) => { e.scrollTop = 18 * 4000; e.dispatchEvent(new Event('scroll')); });
  await until(page, () => [...document.querySelectorAll('.approval-object .diff-text')].some((t) => t.textContent === '  key-4000: value-4000'));
  assert((await box.locator('.diff-line').count()) < 120, 'still windowed');
  // The objects are drawn a few a frame after the first ones.
  await until(page, () => document.querySelectorAll('.approval-object').length === 50);
  // Objects far below are drawn when they come near the view.
  const last = win.locator('.approval-object').last();
  eq(await last.locator('.diff').count(), 0, 'not drawn yet');
  eq(await last.locator('.approval-object-head').innerText(), 'update\nService team-a/svc-48');
  await last.scrollIntoViewIfNeeded();
  await last.locator('.diff-add .diff-text').waitFor();
  eq(await last.locator('.diff-add .diff-text').innerText(), 'port: 8080');
  await page.screenshot({ path: '/tmp/agents-approval.png' });
  await rejectBtn.click();
  await gone();
});

await step('a long plan on a production cluster opens at its top in a 1360x835 page, the gate focused below the last object', async () => {
  await page.setViewportSize({ width: 1360, height: 835 });
  const big = Array.from({ length: 5000 }, (_, i) => `  key-${i}: value-${i}`).join('\n');
  const objects = [{ kind: 'ConfigMap', namespace: 'team-a', name: 'big', action: 'create', before: '', after: `data:\n${big}\n` }];
  for (let i = 0; i < 49; i++) {
    const before = ['apiVersion: v1', 'kind: Service', 'metadata:', `  name: svc-${i}`, '  namespace: team-a', 'spec:', '  ports:', '  - port: 80',
      '    targetPort: 8080', '  selector:', `    app: svc-${i}`].join('\n') + '\n';
    objects.push({ kind: 'Service', namespace: 'team-a', name: `svc-${i}`, action: 'update', before, after: before.replace('port: 80', 'port: 8080') });
  }
  // Any scroll of the window's body while it is drawn counts, not only where it ends.
  await page.evaluate(() => {
    window.__bodyScrolled = 0;
    document.addEventListener('scroll', (e) => {
      if (e.target instanceof Element && e.target.matches('.modal.approval .modal-body')) window.__bodyScrolled = Math.max(window.__bodyScrolled, e.target.scrollTop);
    }, true);
  });
  await setPending([prodReq('long', {
    action: 'apply', summary: 'Apply: create configmap big, +49 more', reason: 'The services should listen on 8080.',
    impact: [{ severity: 'warning', text: '49 services change their port' }], diffs: objects,
  })]);
  try {
    await win.waitFor();
    await until(page, () => document.querySelectorAll('.approval-object').length === 50);
    await win.locator('.approval-object').first().locator('.diff-line').first().waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await checkTop();
  } finally {
    // The next steps need the window gone and the usual page size, whatever happened here.
    await setPending([]);
    await gone();
    await page.setViewportSize({ width: 1360, height: 860 });
  }
});

async function checkTop() {
  const seen = await page.evaluate(() => {
    const body = document.querySelector('.modal.approval .modal-body');
    const box = body.getBoundingClientRect();
    const inView = (sel) => {
      const r = document.querySelector(`.modal.approval ${sel}`).getBoundingClientRect();
      return r.top >= box.top && r.bottom <= box.bottom;
    };
    const gate = document.querySelector('.approval-gate');
    const objs = document.querySelectorAll('.approval-object');
    return {
      scrollTop: body.scrollTop, scrolled: window.__bodyScrolled, overflows: body.scrollHeight > body.clientHeight * 4,
      summary: inView('.approval-summary'), reason: inView('.approval-reason'), affects: inView('.approval-heading'),
      gateLast: !!(objs[objs.length - 1].compareDocumentPosition(gate) & Node.DOCUMENT_POSITION_FOLLOWING) && !gate.nextElementSibling,
      focused: document.activeElement === gate.querySelector('input'),
    };
  });
  await page.screenshot({ path: '/tmp/agents-approval-top.png' });
  eq(seen, { scrollTop: 0, scrolled: 0, overflows: true, summary: true, reason: true, affects: true, gateLast: true, focused: true });
  await rejectBtn.click();
  eq(await decided(), ['long', false]);
}

const dlg = page.locator('.modal.agents-dialog');
const openDialog = async () => {
  await agentsBtn.click();
  await dlg.waitFor();
};
const closeDialog = async () => {
  await dlg.getByRole('button', { name: 'Close' }).click();
  await until(page, () => !document.querySelector('.agents-dialog'));
};
const status = () => dlg.locator('.agents-status').innerText();

await step('the dialog: spinner until Info answers, its failure toast, the introduction', async () => {
  await page.evaluate(() => {
    window.__infoOk = window.__answers['Agents.Info'];
    window.__answers['Agents.Info'] = () => { throw new Error('settings unreadable'); };
  });
  await openDialog();
  await until(page, () => document.body.textContent.includes('Could not read the agent settings'));
  eq(await dlg.locator('[aria-label="Loading"]').count(), 1);
  await closeDialog();
  await page.evaluate(() => { window.__answers['Agents.Info'] = window.__infoOk; });
  await openDialog();
  await dlg.locator('.agents-intro').waitFor();
  eq(await dlg.locator('.modal-title').innerText(), ' AI agents (MCP)'.trim());
  eq(await page.evaluate(() => document.querySelector('.modal.agents-dialog').style.width), '720px');
  eq(await dlg.locator('.agents-intro').innerText(), 'Let Claude Code, Cursor, Codex and other MCP clients read the clusters you choose, and propose changes. Every change waits for you here, with a diff and what it affects. Secret values and tokens in logs are always masked.');
});

await step('the status line in its four states; the switch and its failure', async () => {
  eq(await status(), 'Off: no agent can reach your clusters through Tarnwick');
  eq(await dlg.locator('.agents-section h3').allInnerTexts(), ['What agents may do, by cluster', 'Recent activity']);
  const sw = dlg.getByRole('checkbox', { name: 'MCP server' });
  await page.evaluate(() => { window.__failEnable = true; });
  await sw.click();
  await until(page, () => document.body.textContent.includes('Could not change the MCP server'));
  eq(await sw.isChecked(), false);
  await page.evaluate(() => { window.__failEnable = false; window.__listenError = 'listen tcp 127.0.0.1:0: bind: permission denied'; });
  await sw.click();
  await until(page, () => document.querySelector('.agents-status')?.textContent.includes('permission denied'));
  eq(await status(), 'listen tcp 127.0.0.1:0: bind: permission denied');
  eq((await named('Agents.SetEnabled')).at(-1), [true]);
  await sw.click();
  await until(page, () => document.querySelector('.agents-status')?.textContent.startsWith('Off'));
  await page.evaluate(() => { window.__listenError = ''; window.__info = { ...window.__info, enabled: true, running: false }; });
  await closeDialog();
  await openDialog();
  await until(page, () => document.querySelector('.agents-status')?.textContent === 'Starting…');
  await sw.click();
  await until(page, () => document.querySelector('.agents-status')?.textContent.startsWith('Off'));
  await sw.click();
  await until(page, () => document.querySelector('.agents-status')?.textContent.startsWith('Listening'));
  eq(await status(), 'Listening on http://127.0.0.1:47428/mcp, for this computer only');
  eq(await dlg.locator('.agents-section h3').allInnerTexts(), ['Connect an agent', 'What agents may do, by cluster', 'Recent activity']);
});

const snippetText = () => dlg.locator('.agents-snippet pre').innerText();
const tab = (label) => dlg.getByRole('tab', { name: label, exact: true });
const CONFIG = '/home/u/.local/share/tarnwick/mcp.json';

// [executable path, how it stands in the "claude-stdio" snippet]
const paths = [
  ['/usr/bin/tarnwick', '/usr/bin/tarnwick'],
  ['/opt/My Apps/tarnwick', '"/opt/My Apps/tarnwick"'],
  ['/opt/say "hi"/tarnwick', '"/opt/say \\"hi\\"/tarnwick"'],
  ['/opt/$HOME/tarnwick', '"/opt/\\$HOME/tarnwick"'],
  ['/opt/a`b` c/tarnwick', '"/opt/a\\`b\\` c/tarnwick"'],
  ['/opt/back\\slash dir/tarnwick', '"/opt/back\\\\slash dir/tarnwick"'],
  ["/opt/it's/tarnwick", '"/opt/it\'s/tarnwick"'],
];

for (const [command, quoted] of paths) {
  await step(`snippets for ${command}`, async () => {
    await page.evaluate((c) => { window.__info = { ...window.__info, command: c }; }, command);
    await closeDialog();
    await openDialog();
    await dlg.locator('.agents-snippet pre').waitFor();
    eq(await dlg.getByRole('tab').allInnerTexts(), ['Claude Code', 'Claude Code (stdio)', 'Cursor / Claude Desktop', 'Codex']);
    eq(await dlg.locator('.agents-note').innerText(), 'Run in a terminal. Claude Code connects over HTTP with the token.');
    eq(await snippetText(), 'claude mcp add --transport http tarnwick http://127.0.0.1:47428/mcp \\\n  --header "Authorization: Bearer ••••••••"');

    await tab('Claude Code (stdio)').click();
    eq(await dlg.locator('.agents-note').innerText(), "Or let Claude Code start Tarnwick's bridge, which reads the token from Tarnwick's data folder.");
    const stdio = await snippetText();
    eq(stdio, `claude mcp add tarnwick -- ${quoted} mcp --config ${CONFIG}`);
    // A real shell reads the quoted items back as they were.
    const words = execFileSync('/bin/sh', ['-c', `printf '%s\\n' ${stdio.slice('claude mcp add tarnwick -- '.length)}`]).toString().split('\n').slice(0, -1);
    eq(words, [command, 'mcp', '--config', CONFIG]);
    eq(await dlg.getByRole('button', { name: 'Show the token' }).count(), 0, 'no eye');

    await tab('Cursor / Claude Desktop').click();
    eq(await dlg.locator('.agents-note').innerText(), 'For Cursor (~/.cursor/mcp.json), Claude Desktop (claude_desktop_config.json) and other clients that start servers as processes.');
    const json = await snippetText();
    eq(JSON.parse(json), { mcpServers: { tarnwick: { command, args: ['mcp', '--config', CONFIG] } } });
    eq(json, JSON.stringify(JSON.parse(json), null, 2));

    await tab('Codex').click();
    eq(await dlg.locator('.agents-note').innerText(), 'For Codex, in ~/.codex/config.toml.');
    const [head, cmd, args] = (await snippetText()).split('\n');
    eq(head, '[mcp_servers.tarnwick]');
    eq(JSON.parse(cmd.replace(/^command = /, '')), command);
    eq(args, `args = ${JSON.stringify(['mcp', '--config', CONFIG])}`);
    for (const t of [stdio, json]) assert(!t.includes(TOKEN), 'no token');
  });
}

await step('the token: masked until the eye is pressed; Copy copies the real one', async () => {
  await tab('Claude Code').click();
  assert(!(await snippetText()).includes(TOKEN), 'masked');
  await dlg.getByRole('button', { name: 'Copy' }).click();
  await until(page, () => document.body.textContent.includes('Command copied'));
  eq(await page.evaluate(() => navigator.clipboard.readText()), `claude mcp add --transport http tarnwick http://127.0.0.1:47428/mcp \\\n  --header "Authorization: Bearer ${TOKEN}"`);
  assert(!(await snippetText()).includes(TOKEN), 'still masked');
  await dlg.getByRole('button', { name: 'Show the token' }).click();
  assert((await snippetText()).endsWith(`Bearer ${TOKEN}"`), 'shown');
  await dlg.getByRole('button', { name: 'Hide the token' }).click();
  assert((await snippetText()).endsWith('Bearer ••••••••"'), 'masked again');
  await tab('Codex').click();
  await dlg.getByRole('button', { name: 'Copy' }).click();
  await until(page, () => document.querySelectorAll('.toast').length >= 2);
  assert((await page.evaluate(() => navigator.clipboard.readText())).startsWith('[mcp_servers.tarnwick]'), 'codex copied');
  assert(!(await toastText()).includes(TOKEN), 'no token in a toast');
  await tab('Claude Code').click();
});

await step('" New token": the new token and its toast; a failure changes nothing and shows nothing', async () => {
  await page.evaluate(() => { window.__failToken = true; });
  await dlg.getByRole('button', { name: 'New token' }).click();
  await until(page, () => window.__fake.named('Agents.RegenerateToken').length === 1);
  await page.waitForTimeout(50);
  assert(!(await toastText()).includes('New token'), 'no toast');
  await dlg.getByRole('button', { name: 'Show the token' }).click();
  assert((await snippetText()).endsWith(`Bearer ${TOKEN}"`), 'unchanged');
  await page.evaluate(() => { window.__failToken = false; });
  await dlg.getByRole('button', { name: 'New token' }).click();
  await until(page, () => document.querySelector('.agents-snippet pre')?.textContent.endsWith(`Bearer ${'f'.repeat(48)}"`));
  await until(page, () => document.body.textContent.includes('Agents set up with the old token must be added again.'));
  await dlg.getByRole('button', { name: 'Hide the token' }).click();
});

const accessRow = (c) => dlg.locator(`.agents-access-row[data-cluster="${c.id}"]`);
const level = (c, label) => accessRow(c).getByRole('button', { name: label, exact: true });
const onLevel = async (c) => (await accessRow(c).locator('.agents-level.on').allInnerTexts()).join();

await step('access rows: pills, the current level, read-only clusters take no changes, hidden ones only while shared', async () => {
  eq(await dlg.locator('.agents-access-name').allInnerTexts(), ['kind-dev', 'eu-live', 'staging']);
  eq(await accessRow(staging).locator('.pill').allInnerTexts(), ['PRODUCTION']);
  eq(await accessRow(eu).locator('.pill').allInnerTexts(), ['READ-ONLY']);
  eq(await accessRow(dev).locator('.pill').count(), 0);
  eq([await onLevel(dev), await onLevel(eu), await onLevel(staging)], ['Off', 'Off', 'Read']);
  eq(await level(eu, 'Propose changes').isEnabled(), false);
  eq(await level(eu, 'Propose changes').getAttribute('title'), 'Read-only clusters take no changes');
  eq(await level(dev, 'Propose changes').isEnabled(), true);
  await level(dev, 'Read').click();
  await until(page, (id) => document.querySelector(`.agents-access-row[data-cluster="${id}"] .agents-level.on`)?.textContent === 'Read', dev.id);
  eq((await named('Agents.SetAccess')).at(-1), [dev.id, 'read']);
  // A hidden cluster still shared keeps its row, marked hidden, until sharing ends.
  await page.evaluate((id) => { window.__access = { ...window.__access, [id]: 'write' }; }, lab.id);
  await level(dev, 'Propose changes').click();
  await accessRow(lab).waitFor();
  eq(await dlg.locator('.agents-access-name').allInnerTexts(), ['kind-dev', 'eu-live', 'staging', 'old-lab']);
  eq(await accessRow(lab).locator('.pill').allInnerTexts(), ['HIDDEN']);
  eq(await onLevel(lab), 'Propose changes');
  eq(await onLevel(dev), 'Propose changes');
  await level(lab, 'Off').click();
  await until(page, (id) => !document.querySelector(`.agents-access-row[data-cluster="${id}"]`), lab.id);
  eq((await named('Agents.SetAccess')).at(-1), [lab.id, '']);
  await page.evaluate(() => { window.__failAccess = true; });
  await level(staging, 'Off').click();
  await until(page, () => document.body.textContent.includes('Could not change the access'));
  assert((await toastText()).includes('read-only file system'), 'error text');
  eq(await onLevel(staging), 'Read');
  await page.evaluate(() => { window.__failAccess = false; });
});

await step('recent activity: empty, then the newest 60 of 300, ages, tooltips and badge tones; the event replaces it', async () => {
  eq(await dlg.locator('.agents-section').last().innerText(), 'Recent activity\nNo agent has called Tarnwick yet.');
  const outcomes = ['ok', 'approved', 'rejected', 'expired', 'error'];
  const entries = await page.evaluate((outs) => Array.from({ length: 300 }, (_, i) => ({
    time: new Date(Date.now() - (i === 0 ? 42_000 : i === 1 ? 312_000 : 3 * 3_600_000 + i)).toISOString(),
    client: `client-${i}`, tool: i % 2 ? 'scale' : 'list_pods', ...(i % 3 ? { cluster: 'kind-dev' } : {}),
    ...(i === 3 ? {} : { detail: `ns team-a, entry ${i}` }), outcome: outs[i % 5],
  })), outcomes);
  await page.evaluate((l) => window.__fake.emit('agents:activity', l), entries);
  await until(page, () => document.querySelectorAll('.agents-activity-row').length > 0);
  const rows = dlg.locator('.agents-activity-row');
  eq(await rows.count(), 60);
  eq(await rows.nth(0).locator('span').evaluateAll((l) => l.slice(0, 4).map((s) => s.textContent)), ['42s', 'client-0', 'list_pods', 'ns team-a, entry 0']);
  eq(await rows.nth(1).locator('span').evaluateAll((l) => l.slice(0, 4).map((s) => s.textContent)), ['5m12s', 'client-1', 'scale', 'kind-dev · ns team-a, entry 1']);
  eq(await rows.nth(2).locator('.agents-age').innerText(), '3h');
  eq(await rows.nth(3).locator('.agents-detail').innerText(), '');
  eq(await rows.nth(1).locator('.agents-detail').getAttribute('title'), 'ns team-a, entry 1');
  assert((await rows.nth(0).locator('.agents-tool').getAttribute('class')).includes('mono'), 'mono tool');
  eq(await rows.locator('.badge').evaluateAll((l) => l.slice(0, 5).map((b) => `${b.textContent} ${b.className}`)),
    ['ok badge tone-ok', 'approved badge tone-ok', 'rejected badge tone-warn', 'expired badge tone-warn', 'error badge tone-bad']);
  eq(await rows.nth(59).locator('.agents-client').innerText(), 'client-59');
  await page.evaluate(() => window.__fake.emit('agents:activity', []));
  await until(page, () => document.querySelectorAll('.agents-activity-row').length === 0);
  await page.evaluate((l) => { window.__activity = l; }, entries.slice(0, 5));
  await closeDialog();
  await openDialog();
  await until(page, () => document.querySelectorAll('.agents-activity-row').length === 5);
  await page.screenshot({ path: '/tmp/agents-dialog.png' });
});

await step('the palette entry opens the dialog', async () => {
  await closeDialog();
  await page.locator('.palette-button').click();
  await page.keyboard.type('mcp codex');
  await until(page, () => document.querySelector('.palette-item, [role=option]')?.textContent.includes('AI agents (MCP)…'));
  await page.keyboard.press('Enter');
  await dlg.waitFor();
  await closeDialog();
});

assert(!consoleText.some((t) => t.includes(TOKEN) || t.includes('f'.repeat(48))), 'no token in the console');
eq(errors, [], 'page errors');
await b.close();
await server.close();
done();
