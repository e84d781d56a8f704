// The stack editor's steps of the stacks page test: the starter, checks after typing, Save, read-only.
import { assert, eq, step, until } from './harness.mjs';

export default async function editorSteps(t) {
  const { page, named, fake, title, closeModal, card, toastText, dismissToasts } = t;
  const checks = () => page.evaluate(() => window.__stacks.checks.length);
  const editor = page.locator('.stack-editor .cm-content');
  const save = () => page.locator('.stack-editor').getByRole('button', { name: 'Save' });
  const status = () => page.locator('.stack-check').innerText();

  await step('"New stack" opens the starter text, checked 400 ms after the last edit', async () => {
    await page.getByRole('button', { name: 'New stack' }).click();
    await page.waitForSelector('.stack-editor .cm-content');
    eq(await title(), 'New stack');
    const text = await editor.innerText();
    assert(text.startsWith('# A stack is a set of components installed together into one namespace.'), text.slice(0, 80));
    assert(text.includes('\nid: my-stack\nname: My stack\ncategory: Other\n'), 'the example stack');
    await until(page, () => window.__stacks.checks.length === 1);
    await until(page, () => document.querySelector('.stack-check')?.textContent === 'My stack · 1 component · 2 settings · namespace my-stack');
    assert(await save().isEnabled(), 'a valid check enables Save');

    const T = Math.ceil((await page.evaluate(() => Date.now())) / 1000) * 1000 + 1000;
    await page.clock.pauseAt(T);
    try {
      const before = await checks();
      await editor.click();
      await page.keyboard.press('Control+Home');
      await page.keyboard.type('x');
      assert(await save().isDisabled(), 'an unchecked text cannot be saved');
      await page.clock.runFor(399);
      eq(await checks(), before, 'no check before 400 ms of quiet');
      await page.clock.runFor(1);
      await page.clock.runFor(5);
      await until(page, (n) => window.__stacks.checks.length === n + 1, before);
      assert((await page.evaluate(() => window.__stacks.checks.at(-1))).startsWith('x# A stack'), 'the text as typed');
    } finally {
      await page.clock.resume();
    }
    await page.keyboard.press('Backspace');
    await until(page, () => document.querySelector('.stack-check')?.textContent.startsWith('My stack'));
  });

  await step('an invalid text: "Not a valid stack yet" and no Save; Save of a valid one toasts and closes', async () => {
    await editor.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('id: tiny\n');
    await until(page, () => document.querySelector('.stack-check')?.textContent === 'Not a valid stack yet give the stack a name');
    assert(await save().isDisabled(), 'disabled');
    await page.keyboard.type('name: Tiny\nhelm: x');
    await until(page, () => document.querySelector('.stack-check')?.textContent === 'Tiny · 1 component · 2 settings · namespace tiny · needs helm');
    const loads = (await named('Stacks.Catalog')).length;
    await save().click();
    await until(page, () => !document.querySelector('.stack-editor'));
    eq((await named('Stacks.Save')).at(-1), ['id: tiny\nname: Tiny\nhelm: x', '']);
    assert((await toastText()).includes('Saved Tiny') && (await toastText()).includes('It is in your stacks, ready to run.'), await toastText());
    await until(page, (n) => window.__fake.named('Stacks.Catalog').length > n, loads);
    await dismissToasts();
  });

  await step('Edit reads the source of a user stack and saves under its id; a failed save keeps the dialog', async () => {
    await fake(() => (window.__stacks.sources['pg-copy'] = 'id: pg-copy\nname: PostgreSQL (copy)\n'));
    await card('pg-copy').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    await page.waitForSelector('.stack-editor .cm-content');
    eq(await title(), 'Edit stack');
    eq((await named('Stacks.Source')).at(-1), ['pg-copy']);
    await until(page, () => document.querySelector('.stack-check')?.textContent.startsWith('PostgreSQL (copy)'));
    await fake(() => {
      window.__answers['Stacks.Save'] = () => {
        throw new Error('open /data/stacks/pg-copy.yaml: permission denied');
      };
    });
    await editor.click();
    await page.keyboard.press('Control+s');
    await page.waitForSelector('.stack-editor .error-box');
    eq(await page.locator('.stack-editor .error-message').innerText(), 'open /data/stacks/pg-copy.yaml: permission denied');
    eq((await named('Stacks.Save')).at(-1), ['id: pg-copy\nname: PostgreSQL (copy)\n', 'pg-copy']);
    await closeModal();
  });

  await step('a built-in stack opens read-only: no checks, its note, Close; the folder button reveals', async () => {
    const before = await checks();
    await card('pg').getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'View definition' }).click();
    await page.waitForSelector('.stack-editor .cm-content');
    eq(await title(), 'Stack definition');
    eq(await editor.getAttribute('contenteditable'), 'false');
    eq(await status(), 'A built-in stack. To change it, duplicate it as your own: a stack of yours with the same id replaces the built-in one.');
    eq(await page.locator('.stack-editor .modal-foot').innerText(), 'Your stacks folder\nClose');
    await page.getByRole('button', { name: 'Your stacks folder' }).click();
    await until(page, () => window.__fake.named('Stacks.Reveal').length === 1);
    await page.waitForTimeout(500);
    eq(await checks(), before, 'read-only text is not checked');
    await page.locator('.stack-editor .modal-foot').getByRole('button', { name: 'Close' }).click();
    await until(page, () => !document.querySelector('.stack-editor'));
  });
}
