// WatchCache in Chromium: a SYNC of 30,000 pods, then 1,000 events per second for 30 s.
// Prints the time from the SYNC message's arrival to the first snapshot and the longest
// main-thread task while events stream, the table's kept sort order on every snapshot, and sorts
// of all rows by other columns. Usage: node bench.mjs [pods] [events/s] [seconds]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { browser, frontend, serve } from '../../tests/e2e/page/harness.mjs';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const [pods = 30000, rate = 1000, seconds = 30] = process.argv.slice(2).map(Number);
const require = createRequire(join(frontend, 'package.json'));
const { build } = await import(require.resolve('vite'));
const out = mkdtempSync(join(tmpdir(), 'bench-page-watch-'));
await build({ configFile: false, root: join(here, 'page'), base: './', logLevel: 'error', build: { outDir: out, emptyOutDir: true, modulePreload: false } });
const server = await serve(out);
const b = await browser({ width: 800, height: 600 });
const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
await page.goto(server.url);
await page.waitForFunction(() => !!window.bench);
const r = await page.evaluate(([p, e, s]) => window.bench(p, e, s), [pods, rate, seconds]);
console.log(`pods in SYNC:                     ${pods} (${r.syncMB.toFixed(1)} MB of JSON)`);
console.log(`SYNC arrival to first snapshot:   ${r.firstSnapshotMs.toFixed(0)} ms (includes the 60 ms batch wait)`);
console.log(`  of which the bridge's parse:    ${r.bridgeMs.toFixed(0)} ms; the cache's apply: ${r.applyMs.toFixed(0)} ms`);
console.log(`a cold JSON.parse of the batch:   ${r.parseOnlyMs.toFixed(0)} ms`);
console.log(`longest task during SYNC:         ${r.longestSyncTaskMs.toFixed(0)} ms`);
console.log(`events streamed:                  ${r.eventsSent} in ${r.streamSeconds.toFixed(1)} s`);
console.log(`long tasks while streaming:       ${r.longTasksWhileStreaming}`);
console.log(`longest task while streaming:     ${r.longestTaskWhileStreamingMs.toFixed(0)} ms`);
console.log(`snapshots delivered:              ${r.snapshots}; items at the end: ${r.items}`);
console.log(`longest sorted-rows update:       ${r.longestSorterUpdateMs.toFixed(1)} ms (the table's kept order, per snapshot)`);
for (const [k, v] of Object.entries(r.sorts)) console.log(`sort ${pods} rows by ${k.padEnd(17)} ${v.toFixed(1)} ms`);
await b.close();
await server.close();
rmSync(out, { recursive: true, force: true });
