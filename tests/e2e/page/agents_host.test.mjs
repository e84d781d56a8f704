// Agents end to end on the test host against the fake API server: the agents dialog over the
// real back end (the server switch and mcp.json, the token, access by cluster in clusters.json),
// and an outside agent through the MCP SDK asking for changes that the page's approval window
// answers, with kubectl as the oracle for what reached the cluster.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { assert, done, eq, root, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openPage, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const require = createRequire(join(root, 'tests', 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');
const { dir, data, env } = tempHome('page-agents-');
const K = join(dir, 'config.yaml');
const kc = kubectlOn(K, env);

await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '1'], env);
kc(['create', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'shop' } }));
kc(['create', '-f', '-'], JSON.stringify({
  apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name: 'web', namespace: 'shop' },
  spec: { replicas: 1, selector: { matchLabels: { app: 'web' } }, template: { metadata: { labels: { app: 'web' } }, spec: { containers: [{ name: 'app', image: 'nginx' }] } } },
}));
const replicas = () => JSON.parse(kc(['get', 'deployment', 'web', '-n', 'shop', '-o', 'json'])).spec.replicas;

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });
const notified = [];
th.stdout.on('data', (b) => {
  for (const line of String(b).split('\n')) if (line.startsWith('notified ')) notified.push(line.slice(9));
});
const { b, page, errors } = await openPage(url);

// Files the host keeps under its data folder.
function find(name) {
  const found = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === name) found.push(p);
    }
  };
  walk(dir);
  return found;
}
const storedAccess = (id) => {
  const [f] = find('clusters.json');
  return f ? JSON.parse(readFileSync(f, 'utf8')).prefs?.[id]?.agent ?? '' : null;
};

// The outside agent: the MCP SDK over HTTP with the server's token.
async function connect(mcpURL, token) {
  const client = new Client({ name: 'e2e-agent', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(mcpURL), { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  return client;
}
const text = (r) => r.content.map((c) => c.text).join('');
const long = { timeout: 120000 };
const scale = (client, cluster, n, reason, opts = long) =>
  client.callTool({ name: 'scale', arguments: { cluster, kind: 'Deployment', namespace: 'shop', name: 'web', replicas: n, reason } }, undefined, opts);
const sharedIds = async (client) => {
  const t = text(await client.callTool({ name: 'list_clusters', arguments: {} }));
  return t.startsWith('[') ? JSON.parse(t).map((c) => `${c.id}:${c.access}`) : [];
};

const dlg = page.locator('.modal.agents-dialog');
const agentsBtn = page.locator('.icon-btn.agents-btn');
const status = () => dlg.locator('.agents-status').innerText();
const win = page.locator('.modal.approval');
const toastSeen = (t) => until(page, (x) => [...document.querySelectorAll('.toast')].some((e) => e.textContent.includes(x)), t, 20000);
const mcpConfig = () => JSON.parse(readFileSync(find('mcp.json')[0], 'utf8'));

let cluster = '';
let clusterName = '';
let agent = null;

await step('the dialog reads the real settings: off, then the switch starts the server and writes mcp.json 0600', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1, undefined, 20000);
  ({ id: cluster, name: clusterName } = await page.evaluate(async () => (await globalThis.tarnwickBridge.call('Clusters.List')).clusters[0]));
  await agentsBtn.click();
  await dlg.locator('.agents-status').waitFor({ timeout: 20000 });
  eq(await status(), 'Off: no agent can reach your clusters through Tarnwick');
  eq(find('mcp.json'), []);
  await dlg.getByRole('checkbox', { name: 'MCP server' }).click();
  await until(page, () => document.querySelector('.agents-status')?.textContent.startsWith('Listening'), undefined, 20000);
  const [cfg] = find('mcp.json');
  eq(statSync(cfg).mode & 0o777, 0o600, 'mcp.json mode');
  const { url: mcpURL, token } = mcpConfig();
  assert(/^http:\/\/127\.0\.0\.1:\d+\/mcp$/.test(mcpURL), mcpURL);
  eq(await status(), `Listening on ${mcpURL}, for this computer only`);
  // The snippet carries the same address and, once the eye is pressed, the same token.
  const snippet = dlg.locator('.agents-snippet pre');
  assert((await snippet.innerText()).includes(mcpURL), 'the address in the snippet');
  assert(!(await snippet.innerText()).includes(token), 'masked');
  await dlg.getByRole('button', { name: 'Show the token' }).click();
  assert((await snippet.innerText()).endsWith(`Bearer ${token}"`), 'the real token');
  await dlg.getByRole('button', { name: 'Hide the token' }).click();
  eq(await dlg.locator('.agents-access-name').allInnerTexts(), [clusterName]);
  agent = await connect(mcpURL, token);
  eq(await sharedIds(agent), [], 'nothing shared yet');
});

const row = () => dlg.locator(`.agents-access-row[data-cluster="${cluster}"]`);
const levelOn = (label) => until(page, ([id, l]) => document.querySelector(`.agents-access-row[data-cluster="${id}"] .agents-level.on`)?.textContent === l, [cluster, label], 20000);

await step('Off, Read and Propose changes set agent in clusters.json and what list_clusters gives the agent', async () => {
  for (const [label, stored, listed] of [['Read', 'read', [`${cluster}:read`]], ['Propose changes', 'write', [`${cluster}:write`]], ['Off', '', []], ['Propose changes', 'write', [`${cluster}:write`]]]) {
    await row().getByRole('button', { name: label, exact: true }).click();
    await levelOn(label);
    await wait(() => storedAccess(cluster) === stored, 10000, `agent "${stored}" in clusters.json`);
    eq(await sharedIds(agent), listed, `list_clusters after ${label}`);
  }
  await dlg.getByRole('button', { name: 'Close' }).click();
});

await step('on a production cluster the window shows the scale; typing the name and Approve lets kubectl see the replicas', async () => {
  // Update replaces the cluster's preferences: keep its sharing.
  await page.evaluate((id) => globalThis.tarnwickBridge.call('Clusters.Update', id, { production: true, agent: 'write' }), cluster);
  const asked = scale(agent, cluster, 3, 'The shop is busy.');
  await win.waitFor({ timeout: 20000 });
  eq(await win.locator('.modal-title').innerText(), 'e2e-agent asks to scale');
  eq(await win.locator('.approval-reason-text').innerText(), 'The shop is busy.');
  eq(await win.locator('.approval-summary .badge').innerText(), clusterName);
  await wait(() => notified.some((n) => n.endsWith('\te2e-agent asks to scale')), 10000, 'the notification');
  const approve = win.getByRole('button', { name: 'Approve' });
  eq(await approve.isEnabled(), false, 'gated');
  await win.locator('.approval-gate input').fill(clusterName.toUpperCase() === clusterName ? `${clusterName}x` : clusterName.toUpperCase());
  eq(await approve.isEnabled(), false, 'the wrong case');
  await win.locator('.approval-gate input').fill(` ${clusterName} `);
  await approve.click();
  const r = await asked;
  eq([r.isError ?? false, text(r)], [false, 'Approved: Deployment shop/web scaled to 3.']);
  await until(page, () => !document.querySelector('.modal.approval'), undefined, 20000);
  eq(replicas(), 3);
});

await step('Reject answers the agent and leaves the cluster as it was', async () => {
  const asked = scale(agent, cluster, 7, 'Try more.');
  await win.waitFor({ timeout: 20000 });
  await win.getByRole('button', { name: 'Reject' }).click();
  const r = await asked;
  eq([r.isError, text(r)], [true, 'the user rejected this change. Ask them what they want instead']);
  await until(page, () => !document.querySelector('.modal.approval'), undefined, 20000);
  eq(replicas(), 3);
});

await step('an agent that goes away while its change waits takes the window with it; nothing changes', async () => {
  const { url: mcpURL, token } = mcpConfig();
  const leaver = await connect(mcpURL, token);
  const asked = scale(leaver, cluster, 9, 'Maybe.').then(() => 'answered', (e) => String(e));
  await win.waitFor({ timeout: 20000 });
  await leaver.close();
  await until(page, () => !document.querySelector('.modal.approval'), undefined, 20000);
  assert((await asked) !== 'answered', 'no answer to a client that left');
  eq(replicas(), 3);
});

await step('recent activity shows the agent\'s calls with their outcomes', async () => {
  await agentsBtn.click();
  await dlg.locator('.agents-activity-row').first().waitFor({ timeout: 20000 });
  // The left call is logged once its wait ends, which may come just after its window went.
  await until(page, () => [...document.querySelectorAll('.agents-activity-row .agents-tool')].filter((t) => t.textContent === 'scale').length === 3, undefined, 20000);
  const rows = await dlg.locator('.agents-activity-row').evaluateAll((l) => l.map((r) => [
    r.querySelector('.agents-client')?.textContent, r.querySelector('.agents-tool')?.textContent, r.querySelector('.badge')?.textContent]));
  const scales = rows.filter((x) => x[1] === 'scale').map((x) => x[2]);
  eq(scales, ['expired', 'rejected', 'approved'], `the scales, newest first: ${JSON.stringify(rows)}`);
  assert(rows.every((x) => x[0] === 'e2e-agent'), 'the client');
  assert(rows.some((x) => x[1] === 'list_clusters' && x[2] === 'ok'), 'a read');
});

await step('" New token": the old token gets 401 and the new one connects', async () => {
  const { url: mcpURL, token: old } = mcpConfig();
  await dlg.getByRole('button', { name: 'New token' }).click();
  await toastSeen('Agents set up with the old token must be added again.');
  await wait(() => mcpConfig().token !== old, 10000, 'the new token in mcp.json');
  const { url: again, token } = mcpConfig();
  const init = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  const post = (t) => fetch(again, { method: 'POST', headers: { Authorization: `Bearer ${t}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' }, body: init });
  // The server restarts with the new token: refused connections until it listens again.
  await wait(() => post(token).then((r) => r.status === 200, () => false), 10000, 'the server with the new token');
  eq((await post(old)).status, 401, 'the old token');
  await agent.close().catch(() => {});
  agent = await connect(again, token);
  eq(await sharedIds(agent), [`${cluster}:write`]);
  assert(again === mcpURL || /^http:\/\/127\.0\.0\.1:\d+\/mcp$/.test(again), again);
});

await step('switched off, mcp.json goes and the agent is refused', async () => {
  const { url: mcpURL } = mcpConfig();
  await dlg.getByRole('checkbox', { name: 'MCP server' }).click();
  await until(page, () => document.querySelector('.agents-status')?.textContent.startsWith('Off'), undefined, 20000);
  await wait(() => find('mcp.json').length === 0, 10000, 'mcp.json to go');
  let refused = '';
  try {
    await agent.callTool({ name: 'list_clusters', arguments: {} }, undefined, { timeout: 10000 });
  } catch (e) {
    refused = String(e);
  }
  assert(refused !== '', 'the agent is refused');
  const raw = await fetch(mcpURL, { method: 'POST', body: '{}' }).then((r) => `status ${r.status}`, (e) => String(e.cause?.code ?? e));
  eq(raw, 'ECONNREFUSED');
  await agent.close().catch(() => {});
  eq(existsSync(find('clusters.json')[0]), true);
  eq(errors, []);
});

await endHostTest(b, th, dir);
done();
