// The job view's steps of the stacks page test: following, output, Stop, the ends and the toasts.
import { assert, eq, step, until } from './harness.mjs';

export default async function jobSteps(t) {
  const { page, named, fake, title, closeModal, fieldRow, runButton, openForm, toastText, dismissToasts, dev } = t;
  const job = (over = {}) => ({
    id: '40', cluster: dev.id, namespace: 'crowd', stack: 'loki', name: 'Loki logging', action: 'install', state: 'running', started: '2026-01-10T11:00:00Z',
    steps: [
      { name: 'namespace', title: 'Namespace crowd', status: 'done' },
      { name: 'loki', title: 'Loki', status: 'running' },
      { name: 'grafana', title: 'Grafana (dashboards)', status: 'waiting' },
    ],
    ...over,
  });
  const emit = (jobs) => fake((l) => window.__fake.emit('stacks:changed', l), jobs);
  // Sends a value on the newest Follow channel.
  const push = (j) => fake((j) => window.__fake.chan(window.__stacks.follows.at(-1).ch, j), j);
  const follows = () => page.evaluate(() => window.__stacks.follows.length);
  async function openJob(j) {
    const n = await follows();
    await emit([j]);
    await page.locator('.stack-job-row', { hasText: j.name }).click();
    await page.waitForSelector('.stack-job');
    await until(page, (n) => window.__stacks.follows.length === n + 1, n);
    eq(await page.evaluate(() => window.__stacks.follows.at(-1).id), j.id);
  }

  await step('Run on a plain cluster installs at once and the dialog becomes the job view', async () => {
    await openForm('demo');
    await page.waitForSelector('.stack-field[data-field="retention"], .stack-more-toggle');
    await page.locator('.stack-more-toggle').click();
    await fieldRow('retention').locator('input').fill('7d');
    await until(page, () => !document.querySelector('.modal-foot .btn-primary').disabled);
    await runButton().click();
    await page.waitForSelector('.stack-job');
    const [cluster, req] = (await named('Stacks.Install')).at(-1);
    eq(cluster, dev.id);
    eq([req.stack, req.namespace, req.values.retention, req.values.size], ['demo', 'demo', '7d', '3']);
    eq(await title(), 'Installing Demo');
    await closeModal();
  });

  await step('the job view: steps, pods with "…and 3 more", the output kept at its end', async () => {
    await openJob(job());
    eq(await title(), 'Installing Loki logging');
    eq(await page.locator('.modal-foot').innerText(), 'Closing this keeps it going; it shows under Stacks.\nStop\nClose');
    await push(job({ output: ['one', 'two', 'three'] }));
    await until(page, () => document.querySelector('.stack-output .link')?.textContent === ' Output (3 lines)');
    eq(await page.locator('.stack-step').evaluateAll((els) => els.map((e) => [e.querySelector('svg').getAttribute('aria-label'), e.textContent])),
      [['done', 'Namespace crowd'], ['running', 'Loki'], ['waiting', 'Grafana (dashboards)']]);
    await until(page, () => document.querySelectorAll('.stack-pods li').length === 15);
    eq(await page.locator('.stack-pods .stack-group-title').evaluate((e) => e.textContent), 'Pods in crowd 17');
    eq(await page.locator('.stack-pods li').last().innerText(), '…and 3 more');
    eq(await page.locator('.stack-pods li').first().innerText(), 'p-00\n1/1\nRunning');
    await page.locator('.stack-output .link').click();
    eq(await page.locator('.stack-output-text').innerText(), 'one\ntwo\nthree');
    const many = Array.from({ length: 300 }, (_, i) => `line ${i} <b>not bold</b>`);
    await push(job({ output: many }));
    await until(page, () => document.querySelector('.stack-output .link')?.textContent === ' Output (300 lines)');
    const atEnd = () => page.locator('.stack-output-text').evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    assert((await atEnd()) < 2, 'follows the end');
    eq(await page.locator('.stack-output-text b').count(), 0, 'output lines are text');
    await page.locator('.stack-output-text').evaluate((e) => (e.scrollTop = 0, e.dispatchEvent(new Event('scroll'))));
    await push(job({ output: [...many, 'more'] }));
    await until(page, () => document.querySelector('.stack-output .link')?.textContent === ' Output (301 lines)');
    eq(await page.locator('.stack-output-text').evaluate((e) => e.scrollTop), 0, 'a reader further up stays there');
    assert((await page.locator('.stack-output-text').innerText()).split('\n').length < 120, 'only the lines near the view are drawn');
  });

  await step('a selection in the output outlives the lines scrolled away, and a copy takes all it covers', async () => {
    const many = Array.from({ length: 301 }, (_, i) => (i === 300 ? 'more' : `line ${i} <b>not bold</b>`));
    // What a copy of the page's selection puts on the clipboard.
    const copied = () => page.evaluate(() => {
      const data = new DataTransfer();
      const sel = document.getSelection();
      const at = sel.anchorNode.nodeType === Node.TEXT_NODE ? sel.anchorNode.parentElement : sel.anchorNode;
      const e = new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true });
      return at.dispatchEvent(e) ? `not taken: ${sel.toString()}` : data.getData('text/plain');
    });
    // From the second line's sixth character to the fifth line's fourth.
    await page.locator('.stack-output-text').evaluate((e) => {
      const node = e.querySelector('.stack-output-lines > div').firstChild;
      const at = (line, col) => node.nodeValue.split('\n').slice(0, line).join('\n').length + (line ? 1 : 0) + col;
      document.getSelection().setBaseAndExtent(node, at(1, 5), node, at(4, 4));
    });
    await page.locator('.stack-output-text').evaluate((e) => (e.scrollTop = e.scrollHeight, e.dispatchEvent(new Event('scroll'))));
    await until(page, () => document.querySelector('.stack-output-lines > div').textContent.endsWith('more'));
    eq(await copied(), ['1 <b>not bold</b>', many[2], many[3], 'line'].join('\n'));
    await page.locator('.stack-output-text').focus();
    await page.keyboard.press('Control+a');
    eq(await copied(), many.join('\n'), 'all the lines, not only those drawn');
  });

  await step('Stop cancels; the cancelled job says so, with no toast', async () => {
    await page.getByRole('button', { name: 'Stop' }).click();
    await until(page, () => window.__fake.named('Stacks.Cancel').length === 1);
    eq(await named('Stacks.Cancel'), [['40']]);
    const cancelled = job({ state: 'cancelled', error: 'Cancelled', steps: job().steps.map((s) => (s.status === 'running' ? { ...s, status: 'failed', detail: 'context canceled' } : s)) });
    await push(cancelled);
    await emit([cancelled]);
    await page.waitForSelector('.stack-cancelled');
    eq(await page.locator('.stack-cancelled').innerText(), 'Stopped. What the finished steps did stays; run the stack again to go on.');
    eq(await page.locator('.stack-step.step-failed').innerText(), 'Loki\ncontext canceled');
    eq(await page.locator('.modal-foot').innerText(), 'Show its pods\nClose');
    await closeModal();
    eq(await toastText(), '');
  });

  await step('a job that ends while its own view shows it gives no toast; closed earlier, it does', async () => {
    await openJob(job({ id: '41', namespace: 'empty' }));
    await until(page, () => document.querySelector('.stack-pods p')?.textContent === 'None yet.');
    await emit([job({ id: '41', namespace: 'empty', state: 'done' })]);
    await page.waitForTimeout(100);
    eq(await toastText(), '');
    await closeModal();
    await emit([job({ id: '42', name: 'Valkey', stack: 'valkey', namespace: 'valkey' })]);
    await emit([job({ id: '42', name: 'Valkey', stack: 'valkey', namespace: 'valkey', state: 'failed', error: 'no pod of valkey is ready yet' })]);
    await until(page, () => document.querySelector('.toast')?.textContent.includes('Valkey failed in valkey'));
    assert((await toastText()).includes('no pod of valkey is ready yet'), await toastText());
    await dismissToasts();
  });

  await step('a done install shows its links, pages and notes as sanitised Markdown', async () => {
    await openJob(job({ id: '43' }));
    await push(job({
      id: '43', state: 'done', notes: 'Open **Grafana**. <img src=x onerror="window.__pwned=1"> [docs](https://grafana.com/docs)',
      links: [{ label: 'Grafana', url: 'https://grafana.example.com' }], steps: job().steps.map((s) => ({ ...s, status: 'done' })),
    }));
    await until(page, () => document.querySelector('.modal-title')?.textContent.includes('is running'));
    eq(await title(), 'Loki logging is running');
    eq(await page.locator('.stack-done .stack-link').innerText(), 'grafana.example.com');
    eq(await page.locator('.stack-notes strong').innerText(), 'Grafana');
    eq(await page.locator('.stack-notes img').count(), 0);
    assert((await page.locator('.stack-notes').innerText()).includes('<img src=x'), 'raw HTML is text');
    await page.locator('.stack-notes a').click();
    await until(page, () => window.__fake.named('Kube.OpenURL').some((a) => a[0] === 'https://grafana.com/docs'));
    await page.getByRole('button', { name: 'Open Grafana' }).click();
    await until(page, () => document.querySelector('.toast')?.textContent.includes('Grafana is at http://localhost:5555'));
    eq((await named('Stacks.Open')).at(-1), [dev.id, 'crowd', 'loki', 0]);
    await dismissToasts();
    eq(await page.locator('.modal-foot').innerText(), 'Show its pods\nClose');
    await page.getByRole('button', { name: 'Show its pods' }).click();
    await until(page, () => !document.querySelector('.modal') && document.querySelector('.side-item.active')?.textContent === 'Pods');
    await page.locator('.side-item', { hasText: 'Stacks' }).click();
    await page.waitForSelector('.stacks-section');
  });

  await step('a failed job shows its error and opens its output; an uninstall that ended says removed', async () => {
    await openJob(job({ id: '44' }));
    await push(job({ id: '44', state: 'failed', error: 'Loki: helm: timed out', output: ['helm upgrade --install loki', 'Error: timed out'] }));
    await page.waitForSelector('.stack-job .error-box');
    eq(await page.locator('.stack-job .error-title').innerText(), 'The stack could not be installed');
    eq(await page.locator('.stack-job .error-message').innerText(), 'Loki: helm: timed out');
    eq(await page.locator('.stack-output-text').innerText(), 'helm upgrade --install loki\nError: timed out');
    await closeModal();
    await openJob(job({ id: '45', action: 'uninstall', steps: [{ name: 'record', title: 'Record of the stack', status: 'running' }] }));
    eq(await title(), 'Uninstalling Loki logging');
    eq(await page.locator('.stack-pods').count(), 0, 'no pods panel for an uninstall');
    await push(job({ id: '45', action: 'uninstall', state: 'done', steps: [{ name: 'record', title: 'Record of the stack', status: 'done' }] }));
    await until(page, () => document.querySelector('.modal-title')?.textContent.trim() === 'Loki logging was removed');
    eq(await page.locator('.modal-foot').innerText(), 'Close');
    await closeModal();
    await dismissToasts();
  });
}
