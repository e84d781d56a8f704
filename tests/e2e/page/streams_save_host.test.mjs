// Saving a pod's log from the Logs tab and opening addresses, end to end through the test
// host's shell: its save dialog answers from a file (a missing file is a cancelled dialog),
// and it prints each line of its record ("shown: …") as it happens. The Logs tab is mounted
// by the streams kit at the test host's own address, so the page reaches the real bridge.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { execFileSync } from 'node:child_process';
import { existsSync, linkSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { assert, done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openStreamsKit, programs, startFakeApi, startHost, tempHome, wait } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');
const { dir, env } = tempHome('page-streams-save-');
const data = join(dir, 'data');
const fakeConfig = join(dir, 'fake.yaml');
const K = join(dir, 'clusters.yaml');
const answers = join(dir, 'save-answers');
const out = join(dir, 'saved');
mkdirSync(out);

const { api, control } = await startFakeApi(fakeapi, ['--kubeconfig', fakeConfig, '--namespaces', '1', '--pods', '0'], env);

execFileSync('cp', [fakeConfig, K]);
const kc = kubectlOn(K, env);
kc(['config', 'rename-context', kc(['config', 'current-context']).trim(), 'dev']);
const ns = 'e2e-save';
kc(['apply', '--validate=false', '-f', '-'], JSON.stringify({
  apiVersion: 'v1', kind: 'List', items: [
    { apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } },
    { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'web-0', namespace: ns },
      spec: { containers: [{ name: 'app', image: 'registry.example/web:1' }] } },
  ],
}));
await control(`log ${ns} web-0 app first line`);
await control(`log ${ns} web-0 app second "line" é`);
const logText = 'first line\nsecond "line" é\n';

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K }, ['--save-answers', answers]);
const shown = [];
createInterface({ input: th.stdout }).on('line', (l) => { if (l.startsWith('shown: ')) shown.push(l.slice(7)); });

const { b, page, errors, dev } = await openStreamsKit(url);
// Every toast that ever shows, even one that has gone again.
await page.evaluate(() => {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records)
      for (const n of r.addedNodes)
        if (n instanceof Element)
          for (const t of [n, ...n.querySelectorAll('.toast')])
            if (t.matches('.toast')) window.__toasts.push(t.innerText.replace(/\s+/g, ' ').trim());
  }).observe(document.body, { childList: true, subtree: true });
});
const podEntry = { gvr: { group: '', version: 'v1', resource: 'pods' }, kind: 'Pod', namespace: ns, name: 'web-0' };
const podObj = JSON.parse(kc(['-n', ns, 'get', 'pod', 'web-0', '-o', 'json']));
await page.evaluate(([c, e, o]) => window.streamsKit.logs(c, e, o), [dev.id, podEntry, podObj]);
await until(page, () => document.querySelectorAll('.logs-body .log-line').length === 2, undefined, 20000);

const dialogs = () => shown.filter((l) => l.startsWith('save dialog')).length;
const toasts = () => page.evaluate(() => window.__toasts);
/** Clicks Save with this answer waiting (null: none, so the dialog is cancelled); waits for the dialog. */
async function save(answer) {
  const before = dialogs();
  if (answer !== null) writeFileSync(answers, `${answer}\n`);
  await page.getByRole('button', { name: 'Save the lines shown…' }).click();
  await wait(() => dialogs() > before, 20000, 'the save dialog');
  eq(existsSync(answers), false, 'the dialog took the answer');
}
const mode = (p) => statSync(p).mode & 0o777;

await step('Save writes the lines shown to the chosen file, 0644, through a rename, and says "Logs saved"', async () => {
  const file = join(out, 'web-0.log');
  await save(file);
  await until(page, (f) => window.__toasts.some((t) => t.includes('Logs saved') && t.includes(f)), file, 20000);
  eq(readFileSync(file, 'utf8'), logText);
  eq(mode(file), 0o644);
  // Nothing of the write is left beside it.
  eq(readdirSync(out), ['web-0.log']);
});

await step('an existing file is replaced whole: a new file renamed over it, the old one untouched', async () => {
  const file = join(out, 'old.log');
  const old = 'an older and much longer text\n'.repeat(400);
  writeFileSync(file, old, { mode: 0o600 });
  // A second name of the old file: a write into the old file would show through it.
  linkSync(file, join(out, 'old-link.log'));
  const inode = statSync(file).ino;
  await save(file);
  await until(page, (f) => window.__toasts.filter((t) => t.includes(f)).length === 1, file, 20000);
  eq(readFileSync(file, 'utf8'), logText);
  assert(statSync(file).ino !== inode, 'a new file took the name');
  eq(readFileSync(join(out, 'old-link.log'), 'utf8'), old);
  eq(mode(file), 0o644);
  eq(readdirSync(out).sort(), ['old-link.log', 'old.log', 'web-0.log']);
});

await step('a cancelled dialog shows nothing and writes nothing', async () => {
  const before = (await toasts()).length;
  await save(null);
  // A save after it: once its toast is there, the cancelled call has long answered.
  const after = join(out, 'after.log');
  await save(after);
  await until(page, (f) => window.__toasts.some((t) => t.includes(f)), after, 20000);
  eq((await toasts()).slice(before), [`Logs saved ${after}`]);
  eq(readdirSync(out).sort(), ['after.log', 'old-link.log', 'old.log', 'web-0.log']);
});

const openURL = (a) => page.evaluate((x) => window.tarnwickBridge.call('Kube.OpenURL', x).then(() => 'opened', (e) => e.message), a);

await step('OpenURL: an https address in any case reaches the shell', async () => {
  eq(await openURL('HTTPS://example.test'), 'opened');
  await wait(() => shown.includes('open url HTTPS://example.test'), 10000, 'the shell opening the address');
});

await step('OpenURL: file, javascript and FILE addresses are refused before the shell', async () => {
  const refused = [
    ['file:///etc/passwd', 'only http, https and mailto addresses can be opened, not file:'],
    ['javascript:alert(1)', 'only http, https and mailto addresses can be opened, not javascript:'],
    ['FILE:///etc/passwd', 'only http, https and mailto addresses can be opened, not file:'],
  ];
  for (const [a, text] of refused) eq(await openURL(a), text, a);
  // A call after them that does reach the shell: the refused ones would have come first.
  eq(await openURL('mailto:ops@example.test'), 'opened');
  await wait(() => shown.includes('open url mailto:ops@example.test'), 10000, 'the mail address');
  eq(shown.filter((l) => l.startsWith('open url')), ['open url HTTPS://example.test', 'open url mailto:ops@example.test']);
});

await step('no page errors', async () => eq(errors, []));

await endHostTest(b, th, dir, api);
done();
