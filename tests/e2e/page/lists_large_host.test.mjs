// The Pods list at Kubernetes' largest cluster, 150,000 pods in 1,000 namespaces, against the
// test host and the fake API server: every pod arrives once (the count, and the names checked
// against the server's own listing), the rows stand in name order (natural number order, ties by
// namespace), and a filter naming one namespace keeps exactly its pods.
// The server is read directly (pages of 500, as a client lists) for the names it holds.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build); TW_LARGE_PODS for another size.
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, openPage, programs, startHost, startKubeFake, tempHome } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');
const pods = Number(process.env.TW_LARGE_PODS ?? 150000);
const namespaces = 1000;

const { dir, data, env } = tempHome('page-lists-large-');
const K = join(dir, 'config');
const api = await startKubeFake(fakeapi, K, ['--pods', String(pods), '--namespaces', String(namespaces)], env);

// The server's pods as "namespace/name" per uid, listed a page at a time.
async function serverPods() {
  const kc = readFileSync(K, 'utf8');
  const field = (k) => kc.match(new RegExp(`${k}: "?([^"\\n]+)"?`))[1];
  const b64 = (k) => Buffer.from(field(k), 'base64');
  const server = new URL(field('server'));
  const tls = { ca: b64('certificate-authority-data'), cert: b64('client-certificate-data'), key: b64('client-key-data') };
  const get = (path) =>
    new Promise((res, rej) => {
      const r = request({ host: server.hostname, port: server.port, path, ...tls }, (resp) => {
        const chunks = [];
        resp.on('data', (c) => chunks.push(c));
        resp.on('end', () => (resp.statusCode === 200 ? res(JSON.parse(Buffer.concat(chunks).toString())) : rej(new Error(`${path}: ${resp.statusCode}`))));
      });
      r.on('error', rej);
      r.end();
    });
  const byUid = new Map();
  let cont = '';
  do {
    const page = await get(`/api/v1/pods?limit=500${cont ? `&continue=${encodeURIComponent(cont)}` : ''}`);
    for (const p of page.items) byUid.set(p.metadata.uid, `${p.metadata.namespace}/${p.metadata.name}`);
    cont = page.metadata?.continue ?? '';
  } while (cont);
  return byUid;
}

// Natural order: runs of digits compare as numbers (written 16 wide, as the table keys them), the
// rest as text; ties by namespace.
const padded = (s) => s.replace(/\d+/g, (d) => d.padStart(16, '0'));
const natural = (a, b) => {
  const x = padded(a);
  const y = padded(b);
  return x < y ? -1 : x > y ? 1 : 0;
};
const byName = (a, b) => natural(a.name, b.name) || (a.ns < b.ns ? -1 : a.ns > b.ns ? 1 : 0);

const expected = await serverPods();
eq(expected.size, pods, 'the server holds every pod');

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });
// A tall window: each scroll position draws a few hundred rows.
const { b, page, errors } = await openPage(url, { width: 1360, height: 6000 });

// The table's rows from its top to its end, read a screenful at a time: [index, uid, name, namespace].
const readRows = () =>
  page.evaluate(async () => {
    const table = document.querySelector('.table.vtable');
    const heads = [...table.querySelectorAll('.th [role=columnheader]')];
    const nameAt = heads.findIndex((h) => h.dataset.column === 'name');
    const nsAt = heads.findIndex((h) => h.dataset.column === 'namespace');
    const total = Number(table.getAttribute('aria-rowcount')) - 1;
    const rows = new Array(total);
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    for (let top = 0, tries = 0; ; ) {
      table.scrollTop = top;
      await frame();
      let last = -1;
      for (const tr of table.querySelectorAll('.tbody .tr')) {
        const i = Number(tr.getAttribute('aria-rowindex')) - 2;
        const cells = tr.querySelectorAll('[role=cell]');
        rows[i] = [i, tr.dataset.uid, cells[nameAt].textContent, nsAt >= 0 ? cells[nsAt].textContent : ''];
        last = Math.max(last, i);
      }
      if (last >= total - 1) break;
      const next = (last - 8) * 36;
      // The rows of a scroll position may come a frame late.
      if (next <= top) {
        if (++tries > 50) throw new Error(`the rows after ${last} never came`);
        continue;
      }
      tries = 0;
      top = next;
    }
    return rows;
  });

await step(`all ${pods} pods are listed once, in name order`, async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1, undefined, 20000);
  await page.locator('.cluster-card[data-cluster]').click();
  await page.waitForSelector('.sidebar');
  await page.locator('.side-item', { hasText: 'Pods' }).click();
  // A generous safety net: the listing's time is the benchmark's to measure.
  await until(page, (n) => document.querySelector('.list-count')?.textContent === String(n) && !document.querySelector('.list-head .spin'), pods, 600000);
  eq(await page.locator('.list-scope').innerText(), 'all namespaces');
  const rows = await readRows();
  eq(rows.length, pods, 'rows');
  const seen = new Set();
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    assert(r, `row ${i} was never drawn`);
    const [, uid, name, ns] = r;
    assert(!seen.has(uid), `${ns}/${name} is listed twice`);
    seen.add(uid);
    eq(`${ns}/${name}`, expected.get(uid), `row ${i}`);
    if (i > 0) {
      const [, , pn, pns] = rows[i - 1];
      assert(byName({ name: pn, ns: pns }, { name, ns }) < 0, `row ${i}: ${pns}/${pn} before ${ns}/${name}`);
    }
  }
  eq(seen.size, expected.size, 'every pod of the server');
});

await step('a filter naming one namespace keeps exactly its pods', async () => {
  const ns = `bench-${namespaces - 1}`;
  const want = [...expected.values()].filter((k) => k.startsWith(`${ns}/`)).sort();
  assert(want.length > 0, 'the namespace has pods');
  await page.locator('[data-list-filter]').fill(ns);
  await until(page, ([n, f]) => document.querySelector('.list-count')?.textContent === `${n} / ${f}`, [want.length, pods], 60000);
  const rows = await readRows();
  eq(rows.map(([, , name, n]) => `${n}/${name}`).sort(), want);
  for (let i = 1; i < rows.length; i++) assert(natural(rows[i - 1][2], rows[i][2]) < 0, `filtered row ${i} out of order`);
});

eq(errors, [], 'no page errors');
await endHostTest(b, th, dir);
done();
