// The MCP SDK as an independent client of the agent server, over HTTP or through the
// stdio bridge. The C++ test that starts it runs the server and answers approvals by
// each request's reason: "approve", "reject", "expire" (it drives the clock) and
// "leave" (it writes <dir>/leave-<id>, and this script then gives up on the call).
import { createRequire } from 'node:module';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const require = createRequire(process.env.SDK_FROM);
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { MCP_URL: url, MCP_TOKEN: token, MCP_DIR: dir, MCP_CLUSTER: cluster, MCP_MODE: mode } = process.env;
const long = { timeout: 120000 };
let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}
function assert(c, msg) {
  if (!c) throw new Error(msg);
}
// Key order is the SDK's to choose after its own validation.
const canonical = (v) =>
  Array.isArray(v) ? `[${v.map(canonical).join(',')}]`
  : v && typeof v === 'object' ? `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`
  : JSON.stringify(v);
const text = (r) => r.content.map((c) => c.text).join('');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const client = new Client({ name: 'sdk-test', version: '1.0.0' });
let transport;
if (mode === 'stdio') {
  transport = new StdioClientTransport({ command: process.env.TARNWICK, args: ['mcp', '--config', join(dir, 'mcp.json')], stderr: 'inherit' });
} else {
  transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
}
await client.connect(transport);

if (mode !== 'stdio') {
  await check('initialize gives a session of 32 hex', async () => {
    assert(/^[0-9a-f]{32}$/.test(transport.sessionId), `session ${transport.sessionId}`);
  });
  await check('a notification gets 202 and a GET 405', async () => {
    const h = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
    const n = await fetch(url, { method: 'POST', headers: h, body: '{"jsonrpc":"2.0","method":"notifications/initialized"}' });
    assert(n.status === 202 && (await n.text()) === '', `notification ${n.status}`);
    const g = await fetch(url, { headers: h });
    assert(g.status === 405 && g.headers.get('allow') === 'POST, DELETE', `GET ${g.status}`);
  });
}

await check('server info and instructions', async () => {
  assert(client.getServerVersion().name === 'tarnwick', JSON.stringify(client.getServerVersion()));
  assert(client.getInstructions().startsWith('Tarnwick gives access'), client.getInstructions());
});

await check('listTools passes the SDK and equals the table', async () => {
  const { tools } = await client.listTools();
  const golden = JSON.parse(readFileSync(process.env.TOOLS_JSON, 'utf8'));
  const a = canonical(tools), b = canonical(golden);
  assert(a === b, `tools differ:\n${a.slice(0, 300)}\n${b.slice(0, 300)}`);
});

await check('a read tool', async () => {
  const r = await client.callTool({ name: 'list_clusters', arguments: {} });
  assert(!r.isError && text(r).includes(cluster), text(r));
});

await check('a failing tool is a result with isError', async () => {
  const r = await client.callTool({ name: 'get_logs', arguments: {} });
  assert(r.isError === true && text(r) === 'cluster is required: call list_clusters first', JSON.stringify(r));
});

await check('an unknown tool is -32602', async () => {
  try {
    await client.callTool({ name: 'nope', arguments: {} });
    throw new Error('no error');
  } catch (e) {
    assert(e.code === -32602 && /unknown tool: nope/.test(e.message), `${e.code} ${e.message}`);
  }
});

const scale = (reason, replicas, opts = long) =>
  client.callTool({ name: 'scale', arguments: { cluster, kind: 'Deployment', namespace: 'shop', name: 'web', replicas, reason } }, undefined, opts);

await check('an approved scale', async () => {
  const r = await scale('approve', 3);
  assert(!r.isError && text(r) === 'Approved: Deployment shop/web scaled to 3.', JSON.stringify(r));
});

await check('a rejected scale', async () => {
  const r = await scale('reject', 7);
  assert(r.isError && text(r) === 'the user rejected this change. Ask them what they want instead', JSON.stringify(r));
});

await check('an expired scale', async () => {
  const r = await scale('expire', 8);
  assert(r.isError && text(r) === 'the user did not answer within 5 minutes; ask them, or try again later', JSON.stringify(r));
});

if (mode !== 'stdio') {
  await check('the client leaving mid-wait', async () => {
    const ac = new AbortController();
    const p = scale('leave', 9, { ...long, signal: ac.signal });
    for (let i = 0; i < 2000 && !readdirSync(dir).some((f) => f.startsWith('leave-')); i++) await sleep(10);
    ac.abort();
    try {
      await p;
      throw new Error('no error');
    } catch (e) {
      assert(/abort/i.test(String(e)), String(e));
    }
  });
}

await client.close();
process.exit(failures ? 1 : 0);
