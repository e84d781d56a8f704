// The YAML tab against the test host and the fake API server, kubectl as the other client:
// a save applies the planned change and kubectl reads it back; a kubectl patch while the
// editor holds the old version shows the changed text, keeps the edits, and the save fails
// with the cluster's conflict; Discard then loads kubectl's version.
// Needs TW_TESTHOST and TW_FAKEAPI (the two programs of this build).
import { join } from 'node:path';
import { assert, browser, done, eq, step, until } from './harness.mjs';
import { endHostTest, kubectlOn, openNamespace, programs, startHost, startKubeFake, tempHome } from './hostenv.mjs';

const [host, fakeapi] = programs('TW_TESTHOST', 'TW_FAKEAPI');

const { dir, data, env } = tempHome('page-yaml-host-');
const K = join(dir, 'config');

const api = await startKubeFake(fakeapi, K, ['--namespaces', '1', '--pods', '0'], env);
const kc = kubectlOn(K, env);
const ns = 'e2e-yaml';
kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } }));
const cm = (name, data) => ({ apiVersion: 'v1', kind: 'ConfigMap', metadata: { name, namespace: ns }, data });
kc(['apply', '-f', '-'], JSON.stringify({ apiVersion: 'v1', kind: 'List', items: [cm('saved', { color: 'blue', size: 'small' }), cm('raced', { color: 'blue' })] }));
const read = (name, path) => kc(['-n', ns, 'get', 'configmap', name, '-o', `jsonpath=${path}`]);

const { th, url } = await startHost(host, data, join(dir, 'run'), { ...env, KUBECONFIG: K });

const b = await browser({ width: 1360, height: 860 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
await page.goto(url);

const note = () => document.querySelector('.yaml-note')?.textContent;
const toastTitles = () => [...document.querySelectorAll('.toast-title')].map((t) => t.textContent);
const dismissToasts = () => page.evaluate(() => document.querySelectorAll('.toast .icon-btn').forEach((b) => b.click()));
const editorText = () => page.evaluate(() => [...document.querySelectorAll('.yaml-tab .cm-line')].map((l) => l.textContent).join('\n'));
// The whole text replaced as one input, as a paste would: typed text would be auto-indented.
async function replaceText(change) {
  const before = await editorText();
  const after = change(before);
  assert(after !== before, 'the change applies to the loaded text');
  await page.locator('.yaml-tab .cm-content').click();
  await page.keyboard.press('Control+a');
  await page.keyboard.insertText(after);
  await until(page, (t) => [...document.querySelectorAll('.yaml-tab .cm-line')].map((l) => l.textContent).join('\n') === t, after);
}
async function openYaml(name) {
  await page.locator('.tbody .tr', { has: page.locator('.td.name', { hasText: new RegExp(`^${name}$`) }) }).click({ button: 'right' });
  await page.waitForSelector('.menu');
  await page.locator('.menu-item', { hasText: 'Edit YAML' }).click();
  await until(page, (n) => document.querySelector('.cm-content')?.textContent.includes(`name: ${n}`), name, 20000);
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Edit and save to apply to the cluster', undefined, 20000);
}
const closeDetails = () => page.locator('.details-head').getByRole('button', { name: 'Close' }).click();

await step('the ConfigMaps of the namespace are listed', async () => {
  await openNamespace(page, ns);
  await page.locator('.side-item', { hasText: 'ConfigMaps' }).click();
  await until(page, () => [...document.querySelectorAll('.tbody .td.name')].map((e) => e.textContent).sort().join() === 'raced,saved', undefined, 20000);
});

await step('a save shows the planned change, applies it, and kubectl reads the new value', async () => {
  await openYaml('saved');
  await replaceText((t) => t.replace('color: blue', 'color: green'));
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Unsaved changes');
  await page.locator('[data-save]').click();
  eq(await page.locator('.modal-title').innerText(), 'Save ConfigMap saved?');
  eq(await page.locator('.confirm-message').innerText(), 'These are the changes the cluster will get.');
  const diff = await page.locator('.modal').innerText();
  assert(diff.includes('green') && diff.includes('blue'), `the diff shows the change: ${diff}`);
  eq(read('saved', '{.data.color}'), 'blue', 'nothing is written before the confirmation');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].map((t) => t.textContent).includes('Saved'), undefined, 20000);
  eq(read('saved', '{.data.color}'), 'green', 'kubectl sees the saved value');
  eq(read('saved', '{.data.size}'), 'small', 'and the untouched key kept');
  // The tab loads the saved object again: clean, at the new version.
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Edit and save to apply to the cluster', undefined, 20000);
  assert((await editorText()).includes(`resourceVersion: "${read('saved', '{.metadata.resourceVersion}')}"`), 'the editor holds the saved version');
  eq(await page.locator('[data-save]').isDisabled(), true, 'nothing left to save');
  await dismissToasts();
  await closeDetails();
});

await step('a kubectl patch during editing: the changed text, the edits kept, the save refused with the conflict, Discard loads the cluster\'s version', async () => {
  await openYaml('raced');
  await replaceText((t) => t.replace('color: blue', 'color: green'));
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Unsaved changes');
  const edited = await editorText();
  kc(['-n', ns, 'patch', 'configmap', 'raced', '--type', 'merge', '-p', JSON.stringify({ data: { color: 'red' } })]);
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'The object changed in the cluster since you started editing.', undefined, 20000);
  eq(await page.locator('.yaml-note.tone-warn').count(), 1, 'shown as a warning');
  eq(await editorText(), edited, 'the edits are kept');
  eq(await page.getByRole('button', { name: 'Discard' }).count(), 1, 'Discard is offered');
  eq(await page.locator('[data-save]').isDisabled(), false, 'Save is still offered');
  await page.locator('[data-save]').click();
  eq(await page.locator('.modal-title').innerText(), 'Save ConfigMap raced?');
  await page.locator('[data-confirm]').click();
  await until(page, () => [...document.querySelectorAll('.toast-title')].map((t) => t.textContent).includes('Could not save'), undefined, 20000);
  const why = await page.locator('.toast-bad', { hasText: 'Could not save' }).innerText();
  assert(/conflict|has been modified/i.test(why), `the conflict is named: ${why}`);
  eq(read('raced', '{.data.color}'), 'red', 'kubectl\'s value stands');
  eq(await editorText(), edited, 'the edits are still there after the refusal');
  eq(await page.evaluate(note), 'The object changed in the cluster since you started editing.');
  await dismissToasts();
  await page.getByRole('button', { name: 'Discard' }).click();
  await until(page, () => document.querySelector('.yaml-note')?.textContent === 'Edit and save to apply to the cluster', undefined, 20000);
  const fresh = await editorText();
  assert(fresh.includes('color: red') && !fresh.includes('color: green'), `the cluster's version: ${fresh}`);
  eq(await page.evaluate(toastTitles).then((t) => t.includes('Saved')), false, 'nothing was saved');
  await closeDetails();
});

await step('a create that fails part way names what it created and what it did not try; kubectl agrees', async () => {
  await page.locator('.list-head').getByRole('button', { name: 'Create' }).click();
  await page.waitForSelector('.create-dialog .cm-content');
  const doc = (name, namespace) => `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ${name}\n  namespace: ${namespace}\ndata:\n  k: v\n`;
  const text = [doc('cm-c', ns), doc('cm-d', 'nope'), doc('cm-e', ns)].join('---\n');
  await page.locator('.create-dialog .cm-content').click();
  await page.keyboard.press('Control+a');
  await page.keyboard.insertText(text);
  await page.locator('.create-dialog [data-apply]').click();
  await page.waitForSelector('.create-error', { timeout: 20000 });
  eq(await page.locator('.create-error').innerText(),
    'configmap/cm-d: namespaces "nope" not found (created configmap/cm-c; not tried: configmap/cm-e)');
  eq(kc(['-n', ns, 'get', 'configmaps', '-o', 'name']).split('\n').filter((l) => l.startsWith('configmap/cm-')), ['configmap/cm-c']);
  assert(await page.locator('.create-dialog').isVisible(), 'the dialog stays open with the text');
  await page.keyboard.press('Escape');
});

await endHostTest(b, th, dir);
done();
