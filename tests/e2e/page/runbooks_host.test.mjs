// Runbooks on the test host against the fake API server: the page and the folder on disk agree
// both ways, and a runbook shows with the object it is for.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, openPage, programs, startHost, startKubeFake, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');
const { dir, data, env } = tempHome('page-runbooks-');
const K = join(dir, 'config.yaml');
const folder = join(data, 'runbooks');

const api = await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '1'], env);
const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });

const { b, page, errors } = await openPage(url);

const openSection = async (name) => {
  await page.locator('.sidebar .side-item', { hasText: new RegExp(`^${name}$`) }).first().click();
};

await step('a runbook saved in the page is a file in the folder', async () => {
  await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 1, undefined, 20000);
  await page.locator('.cluster-card[data-cluster]').click();
  await page.waitForSelector('.sidebar');
  await openSection('Runbooks');
  await page.waitForSelector('.runbooks-section .empty', { timeout: 20000 });
  await page.getByRole('button', { name: 'Write a runbook' }).click();
  await page.getByPlaceholder('When ledger-sync crash loops').fill('When ledger-sync crash loops');
  await page.getByPlaceholder('any kind').fill('Deployment');
  await page.getByPlaceholder('any name', { exact: true }).fill('ledger-*');
  await page.getByLabel('Runbook text').fill('Restart: [Restart](tarnwick:restart)\n');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.waitForSelector('.runbooks-panes .runbook-item', { timeout: 20000 });
  const file = join(folder, 'when-ledger-sync-crash-loops.md');
  await wait(() => existsSync(file), 5000, 'the file');
  const text = readFileSync(file, 'utf8');
  assert(text.startsWith('---\ntargets:\n- kind: Deployment\n  name: ledger-*\n'), text);
  assert(text.includes('title: When ledger-sync crash loops\n---\n\nRestart: [Restart](tarnwick:restart)\n'), text);
  eq(statSync(file).mode & 0o777, 0o644);
});

await step('a file dropped into the folder shows in the page; a file outside it never does', async () => {
  mkdirSync(join(folder, 'ops'), { recursive: true });
  writeFileSync(join(folder, 'ops', 'db-failover.md'), '# Database failover\n\nPromote the replica.\n');
  writeFileSync(join(dir, 'outside.md'), '# Outside\n');
  await openSection('Overview');
  await openSection('Runbooks');
  await until(page, () => document.querySelectorAll('.runbook-item').length === 2, undefined, 20000);
  eq(await page.locator('.runbook-item b').allInnerTexts(), ['Database failover', 'When ledger-sync crash loops']);
  await page.locator('.runbook-item', { hasText: 'Database failover' }).click();
  assert((await page.locator('.runbooks-reader').innerText()).includes('Promote the replica.'), 'body');
  eq(await page.locator('.runbooks-reader code').innerText(), 'ops/db-failover.md');
});

eq(errors, [], 'page errors');
await endHostTest(b, th, dir);
done();
