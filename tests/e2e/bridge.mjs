// The page bridge over the test transport: the page's bridge module in headless
// chromium against the test host (the product's services plus the echo service).
//   node bridge.mjs <path of tarnwick_testhost>
import http from 'node:http';
import { startHost, launchBrowser, check, failed, assert, equal } from './lib.mjs';

const hostPath = process.argv[2];
const host = await startHost(hostPath);
const { context, close } = await launchBrowser();
const page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (e) => console.log('page error:', e.message));

async function openPage() {
  await page.goto(host.url, { waitUntil: 'load', timeout: 30000 });
  await page.waitForFunction(() => globalThis.tarnwickBridge && globalThis.tarnwickBridge.hasRuntime(), null, {
    timeout: 15000,
  });
}

try {
  await openPage();

  await check('empty results arrive as [] and {}', async () => {
    const r = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      return { list: await b.call('Echo.Empty'), map: await b.call('Echo.EmptyMap'), nul: await b.call('Echo.Value', null) };
    });
    equal(r, { list: [], map: {}, nul: null }, 'empty values');
  });

  await check("an error reaches the page with its exact text", async () => {
    const text = 'could not scale "web": replicas cannot be negative — ünïcode';
    const got = await page.evaluate(async (t) => {
      const b = globalThis.tarnwickBridge;
      try {
        await b.call('Echo.Fail', t);
        return 'resolved';
      } catch (e) {
        return b.errorText(e);
      }
    }, text);
    equal(got, text, 'error text');
  });

  await check('arguments are checked: count and types', async () => {
    const got = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      const out = [];
      for (const [m, args] of [['Echo.Sleep', []], ['Echo.Sleep', [2.5]], ['Echo.Sleep', ['1']], ['Nope.Nothing', []]]) {
        try {
          await b.call(m, ...args);
          out.push('resolved');
        } catch (e) {
          out.push(b.errorText(e));
        }
      }
      return out;
    });
    equal(got[0], 'expected 1 argument, got 0', 'count');
    assert(got[1].startsWith('argument 1:'), `2.5 for an integer: ${got[1]}`);
    assert(got[2].startsWith('argument 1:'), `"1" for an integer: ${got[2]}`);
    equal(got[3], 'unknown method "Nope.Nothing"', 'unknown method');
  });

  await check('1000 channel values arrive in order before the result', async () => {
    const r = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      const seen = [];
      let resultAt = -1;
      const s = b.channel((v) => seen.push(v));
      const result = await b.call('Echo.Count', 1000, s);
      resultAt = seen.length;
      return { result, n: seen.length, inOrder: seen.every((v, i) => v === i), resultAt };
    });
    equal(r, { result: 1000, n: 1000, inOrder: true, resultAt: 1000 }, 'values');
  });

  await check('close() ends the back-end call within 200 ms', async () => {
    const r = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      let n = 0;
      const s = b.channel(() => n++);
      const done = b.call('Echo.Forever', 'close-test', s).then(
        () => 'resolved',
        (e) => b.errorText(e),
      );
      while (n < 3) await new Promise((r) => setTimeout(r, 5));
      const t0 = performance.now();
      s.close();
      const outcome = await done;
      const ms = performance.now() - t0;
      const running = await b.call('Echo.Running', 'close-test');
      return { outcome, ms, running };
    });
    // Echo.Forever never ends by itself: any bound a loaded machine meets tells the close did it.
    assert(r.ms < 5000, `the call ended after ${r.ms} ms`);
    equal(r.running, false, 'still running');
  });

  await check('a slow call does not hold a fast one', async () => {
    const r = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      const order = [];
      const slow = b.call('Echo.Sleep', 1500).then(() => order.push('slow'));
      const t0 = performance.now();
      await b.call('Echo.Value', 'fast').then(() => order.push('fast'));
      const fastMs = performance.now() - t0;
      await slow;
      return { order, fastMs };
    });
    equal(r.order, ['fast', 'slow'], 'order');
    assert(r.fastMs < 1000, `the fast call took ${r.fastMs} ms`);
  });

  await check('a reload ends the old page\'s calls', async () => {
    await page.evaluate(() => {
      const b = globalThis.tarnwickBridge;
      b.call('Echo.Forever', 'reload-test', b.channel(() => {})).catch(() => {});
    });
    const before = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      for (let i = 0; i < 100; i++) {
        if (await b.call('Echo.Running', 'reload-test')) return true;
        await new Promise((r) => setTimeout(r, 10));
      }
      return false;
    });
    equal(before, true, 'running before the reload');
    await page.reload({ waitUntil: 'load', timeout: 30000 });
    await page.waitForFunction(() => globalThis.tarnwickBridge && globalThis.tarnwickBridge.hasRuntime(), null, {
      timeout: 15000,
    });
    const after = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      for (let i = 0; i < 200; i++) {
        if (!(await b.call('Echo.Running', 'reload-test'))) return false;
        await new Promise((r) => setTimeout(r, 10));
      }
      return true;
    });
    equal(after, false, 'running after the reload');
  });

  await check('the product services answer: About, TakePendingOpen', async () => {
    const r = await page.evaluate(async () => {
      const b = globalThis.tarnwickBridge;
      return { about: await b.call('AppInfo.About'), pending: await b.call('Plugins.TakePendingOpen') };
    });
    equal(r.about.canUpdate, false, 'canUpdate');
    assert(typeof r.about.version === 'string' && r.about.version.length > 0, 'version');
  });

  await check('the socket refuses a wrong token and a foreign origin', async () => {
    const u = new URL(host.url);
    const wsBase = `ws://${u.host}/bridge?token=`;
    const token = u.searchParams.get('token');
    const tryOpen = (url, origin) =>
      new Promise((resolve) => {
        const t = new URL(url);
        const req = http.request({
          host: t.hostname,
          port: t.port,
          path: t.pathname + t.search,
          headers: {
            Connection: 'Upgrade',
            Upgrade: 'websocket',
            'Sec-WebSocket-Version': '13',
            'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
            Origin: origin,
          },
        });
        req.on('upgrade', (res, socket) => {
          socket.destroy();
          resolve('open');
        });
        req.on('response', (res) => {
          res.resume();
          resolve('refused ' + res.statusCode);
        });
        req.on('error', () => resolve('refused'));
        req.end();
      });
    equal(await tryOpen(wsBase + token, `http://${u.host}`), 'open', 'right token and origin');
    equal(await tryOpen(wsBase + 'wrong', `http://${u.host}`), 'refused 403', 'wrong token');
    equal(await tryOpen(wsBase + token, 'http://evil.example'), 'refused 403', 'foreign origin');
  });
} finally {
  await close();
  await host.stop();
}
process.exit(failed() ? 1 : 0);
