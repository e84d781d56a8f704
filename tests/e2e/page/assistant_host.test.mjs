// The assistant on the test host against the fake API server and the fake Messages API (a
// Foundry Target URI on loopback http): a scripted answer reads, then scales after approval,
// which kubectl sees; a stop mid-stream; the chat reopened after the host restarts; a runbook's
// "ask" link. Needs TW_TESTHOST, TW_FAKEAPI and TW_FAKEMESSAGES.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { assert, done, eq, step, until } from './harness.mjs';
import { children, endHostTest, kubectlOn, openPage, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';
import { Answer } from './assistant_stream.mjs';

const [host, fakeapi, fakemessages] = programs('TW_TESTHOST', 'TW_FAKEAPI', 'TW_FAKEMESSAGES');
const { dir, data, env } = tempHome('page-assistant-');
const K = join(dir, 'config.yaml');
const kc = kubectlOn(K, env);

await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '1'], env);
kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'shop' } }));
kc(['apply', '-f', '-'], JSON.stringify({
  apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name: 'web', namespace: 'shop' },
  spec: { replicas: 1, selector: { matchLabels: { app: 'web' } }, template: { metadata: { labels: { app: 'web' } }, spec: { containers: [{ name: 'web', image: 'nginx:1.27' }] } } },
}));

const run = join(dir, 'run');
let { th, url } = await startHost(host, data, run, { ...env, KUBECONFIG: K });
let { b, page, errors } = await openPage(url);

await until(page, () => !!window.tarnwickBridge?.hasRuntime(), undefined, 20000);
const list = await page.evaluate(() => window.tarnwickBridge.call('Clusters.List'));
const cluster = list.clusters[0];
assert(cluster, 'a cluster');

/** The fake Messages API replaying `replies`; resolves with its address. */
async function startMessages(replies) {
  const script = join(dir, `messages-${Date.now()}.json`);
  writeFileSync(script, JSON.stringify(replies));
  const p = spawn(fakemessages, [script], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(p);
  let addr = '';
  createInterface({ input: p.stdout }).on('line', (l) => (addr ||= l.trim()));
  await wait(() => addr !== '', 20000, 'the fake Messages API');
  return { p, addr };
}

const target = { cluster: cluster.id, kind: 'Deployment', namespace: 'shop', name: 'web' };
const longText = Array.from({ length: 40 }, (_, i) => `Line ${i} of a long answer.\n\n`);
const messages = await startMessages([
  new Answer().tool('tu_1', 'get_resource', target).end('tool_use').reply(),
  new Answer().tool('tu_2', 'scale', { ...target, replicas: 3 }).end('tool_use').reply(),
  new Answer({ input: 2000, cached: 1000 }).text(['Scaled **web**', ' to 3 replicas.']).end('end_turn', 120).reply(),
  { ...new Answer().text(longText).end('end_turn').reply(), holdAfter: 6 },
  new Answer().text(['Nothing is wrong with ', 'web.']).end('end_turn').reply(),
]);

const panel = page.locator('.asst-panel');
const box = panel.getByLabel('Message');

await step('the settings dialog keeps a Target URI and a key; the panel then takes questions', async () => {
  await page.keyboard.press('Control+j');
  await panel.getByText('Connect the assistant to Claude').waitFor({ timeout: 20000 });
  await panel.getByRole('button', { name: 'Set up' }).click();
  const dialog = page.locator('.asst-settings');
  await dialog.waitFor();
  await dialog.getByPlaceholder('my-resource').fill(`${messages.addr}/anthropic/v1/messages`);
  await dialog.getByLabel('API key').fill('test-key-1');
  await dialog.getByRole('button', { name: 'Save', exact: true }).click();
  await until(page, () => !document.querySelector('.asst-settings'));
  await panel.getByText('Ask about your clusters').waitFor();
  assert(await box.isEnabled(), 'configured');
});

await step('an answer reads, asks to scale, and after Approve scales: the rows, the text, the token line; kubectl sees it', async () => {
  await page.locator('.cluster-card[data-cluster]').click();
  await page.waitForSelector('.sidebar');
  await box.fill('Scale web in shop to 3');
  await box.press('Enter');
  const win = page.locator('.modal.approval');
  await win.waitFor({ timeout: 20000 });
  assert((await win.innerText()).includes('Tarnwick assistant asks to scale'), await win.innerText());
  const rows = panel.locator('.asst-tool');
  eq(await rows.locator('.asst-tool-label').allInnerTexts(), ['Read', 'Scale']);
  eq(await rows.nth(0).getAttribute('class'), 'asst-tool status-ok');
  eq(await rows.nth(1).locator('.asst-tool-wait').innerText(), 'waiting for your approval');
  await win.getByRole('button', { name: 'Approve' }).click();
  await until(page, () => document.querySelectorAll('.asst-tool.status-ok').length === 2, undefined, 20000);
  await until(page, () => !!document.querySelector('.asst-tokens'), undefined, 20000);
  const turn = panel.locator('.asst-turn.assistant').last();
  eq(await turn.locator('.md strong').innerText(), 'web');
  assert((await turn.locator('.asst-text').innerText()).includes('Scaled web to 3 replicas.'), await turn.innerText());
  assert(/^\d+\.\dk in \(\d+% cached\) · \d+\.\dk out$/.test(await turn.locator('.asst-tokens').innerText()), await turn.locator('.asst-tokens').innerText());
  // The rows come before the text, the token line last.
  const order = await turn.evaluate((t) => [...t.children].map((c) => c.className.split(' ')[0]));
  eq(order.slice(-2), ['asst-text', 'asst-tokens']);
  eq(kc(['get', 'deployment', 'web', '-n', 'shop', '-o', 'jsonpath={.spec.replicas}']), '3');
  assert(rows.nth(1), 'scale row');
  assert((await rows.nth(1).locator('.asst-tool-input').innerText()).includes('replicas=3'), 'summary');
});

await step('Stop during a stream ends the exchange and keeps what arrived', async () => {
  await box.fill('Tell me a long story');
  await box.press('Enter');
  await until(page, () => [...document.querySelectorAll('.asst-turn.assistant')].at(-1)?.textContent.includes('Line'), undefined, 20000);
  await panel.getByRole('button', { name: 'Stop' }).click();
  await until(page, () => !document.querySelector('.asst-btn.running'), undefined, 20000);
  await panel.getByRole('button', { name: 'Send' }).waitFor();
  const last = panel.locator('.asst-turn.assistant').last();
  assert((await last.innerText()).includes('Line 0 of a long answer.'), await last.innerText());
  eq(await last.locator('.asst-note.error').count(), 0);
});

await step('after the test host restarts, the chat is in Past chats and reopens', async () => {
  await until(page, () => !document.querySelector('.asst-head [aria-label="Past chats"]')?.disabled, undefined, 20000);
  await b.close();
  th.stdin.end();
  await wait(() => th.exitCode !== null, 20000, 'the test host to stop');
  ({ th, url } = await startHost(host, data, run, { ...env, KUBECONFIG: K }));
  ({ b, page, errors } = await openPage(url));
  const p2 = page.locator('.asst-panel');
  await until(page, () => !!window.tarnwickBridge?.hasRuntime(), undefined, 20000);
  await page.keyboard.press('Control+j');
  await p2.waitFor();
  // The key lived in the old host's secret store: without it the panel asks to set up.
  await p2.getByText('Connect the assistant to Claude').waitFor({ timeout: 20000 });
  await p2.getByRole('button', { name: 'Assistant settings' }).click();
  const dialog = page.locator('.asst-settings');
  await dialog.waitFor();
  await dialog.getByLabel('API key').fill('test-key-1');
  await dialog.getByRole('button', { name: 'Save', exact: true }).click();
  await until(page, () => !document.querySelector('.asst-settings'));
  await until(page, () => !document.querySelector('.asst-head [aria-label="Past chats"]')?.disabled, undefined, 20000);
  await p2.getByRole('button', { name: 'Past chats' }).click();
  const row = page.locator('.asst-chat', { hasText: 'Scale web in shop to 3' });
  await row.waitFor();
  await row.locator('.asst-chat-open').click();
  await until(page, () => document.querySelectorAll('.asst-tool.status-ok').length === 2, undefined, 20000);
  assert((await p2.innerText()).includes('Scaled web to 3 replicas.'), await p2.innerText());
  assert((await p2.innerText()).includes('Line 0 of a long answer.'), 'the stopped answer was saved too');
});

await step('a runbook\'s "ask" link opens the panel and sends its question', async () => {
  const folder = join(data, 'runbooks');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'web.md'), '# Web\n\n[Ask the assistant](tarnwick:ask?q=What%20is%20wrong%20with%20web%3F)\n');
  await page.keyboard.press('Control+j');
  await until(page, () => !document.querySelector('.asst-panel'));
  await page.locator('.rail-btn[data-cluster]').first().click();
  await page.waitForSelector('.sidebar');
  await page.locator('.sidebar .side-item', { hasText: /^Runbooks$/ }).first().click();
  await page.locator('.runbooks-reader a', { hasText: 'Ask the assistant' }).click({ timeout: 20000 });
  await page.locator('.asst-panel').waitFor();
  await until(page, () => [...document.querySelectorAll('.asst-turn.user')].at(-1)?.textContent.includes('What is wrong with web?'), undefined, 20000);
  await until(page, () => [...document.querySelectorAll('.asst-turn.assistant')].at(-1)?.textContent.includes('Nothing is wrong with web.'), undefined, 20000);
});

eq(errors, [], 'page errors');
await endHostTest(b, th, dir);
done();
