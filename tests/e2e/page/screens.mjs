// Screenshots of the home page, a cluster with its sidebar and the palette, in both themes and
// at the window's minimum and default sizes: node screens.mjs [out folder].
import { mkdirSync } from 'node:fs';
import { browser, pageDist, serve, until } from './harness.mjs';
import { clusters, openApp } from './fixtures.mjs';

const out = process.argv[2] ?? '/tmp/page-screens';
mkdirSync(out, { recursive: true });
const dist = await pageDist();
const server = await serve(dist);
for (const scheme of ['light', 'dark']) {
  for (const [w, h] of [[900, 560], [1360, 860]]) {
    const b = await browser({ width: w, height: h, scheme });
    const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
    await openApp(page, server.url);
    await until(page, () => document.querySelectorAll('.cluster-card[data-cluster]').length === 3 && !document.querySelector('.badge.tone-info'));
    await page.screenshot({ path: `${out}/home-${scheme}-${w}.png` });
    await page.locator(`.cluster-card[data-cluster="${clusters[0].id}"]`).click();
    await page.locator('.side-item', { hasText: 'Pods' }).click();
    await until(page, () => document.querySelectorAll('.tbody .tr').length === 2);
    await page.screenshot({ path: `${out}/cluster-${scheme}-${w}.png` });
    await page.keyboard.press('Control+k');
    await page.keyboard.type('de');
    await page.waitForSelector('.palette-item');
    await page.screenshot({ path: `${out}/palette-${scheme}-${w}.png` });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+3');
    await page.waitForSelector('.bar-bad');
    await page.screenshot({ path: `${out}/offline-${scheme}-${w}.png` });
    await b.close();
  }
}
await server.close();
console.log(`screenshots in ${out}`);
