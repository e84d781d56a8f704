// The same pod events over the test host's bridge to a bare page (no list, no render), with the
// same stall meter. TW_FLOOR chooses what the page does with each message: nothing ('unread'),
// count its length (the default), or decode and parse it and drop the result ('parse', the
// closest to the real page's work). It is no floor: the less the page runs, the rarer Chromium's
// full collections and the more each one frees at once, so 'unread' stalls longest. What these
// stalls are is memory handed back to the system after a collection (madvise, see tasks.mjs).
import { probe } from '../engines.mjs';
import { taskLine, taskTracer } from './tasks.mjs';

const bare = `
  const b = window.__bench;
  const token = new URLSearchParams(location.search).get('token');
  const ws = new WebSocket('ws://' + location.host + '/bridge?token=' + encodeURIComponent(token));
  b.received = 0; b.bytes = 0;
  const answers = new Map();
  ws.binaryType = 'arraybuffer';
  const dec = new TextDecoder();
  const how = ${JSON.stringify(process.env.TW_FLOOR ?? '')};
  ws.onmessage = (ev) => {
    b.received++;
    if (how === 'unread' && b.received >= 50) return;
    const text = how === 'parse' && typeof ev.data !== 'string' ? dec.decode(ev.data) : ev.data;
    b.bytes += typeof text === 'string' ? text.length : text.byteLength;
    if (how === 'parse') JSON.parse(text);
    // Only the answers to our own calls are read for their content.
    if (b.received < 50) {
      const text = typeof ev.data === 'string' ? ev.data : dec.decode(ev.data);
      if (text.includes('"result"')) for (const m of JSON.parse(text)) if (m.t === 'result') answers.get(m.id)?.(m.result);
    }
  };
  await new Promise((r) => (ws.onopen = r));
  const call = (id, method, args) => new Promise((r) => { answers.set(id, r); ws.send(JSON.stringify({ t: 'call', id, method, args })); });
  ws.send(JSON.stringify({ t: 'hello' }));
  const { clusters } = await call(1, 'Clusters.List', []);
  void call(2, 'Kube.Watch', [clusters[0].id, { group: '', version: 'v1', resource: 'pods' }, '', { $channel: 1 }]);
  return clusters[0].id;`;

export async function floor(page, url, { pods, rate, seconds, churn }) {
  await page.route('**/assets/app.js', (r) => r.fulfill({ body: '', contentType: 'text/javascript' }));
  await page.goto(url);
  const evalFn = (body) => page.evaluate(`(async () => { ${body} })()`);
  await evalFn(probe);
  await evalFn(bare);
  const end = Date.now() + 300000;
  // The listing is in once the bytes stop growing for 3 s.
  let last = -1;
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, 3000));
    // Bytes and messages: an 'unread' page counts no bytes.
    const bytes = await evalFn('return window.__bench.bytes + window.__bench.received;');
    if (bytes === last && bytes > 0) break;
    last = bytes;
  }
  await evalFn('window.__bench.churnFrom = performance.now(); window.__bench.from = window.__bench.bytes; return 1;');
  const trace = process.env.TW_TASKS ? await taskTracer(page) : null;
  const run = () => churn();
  const t = trace ? await trace(run) : { result: await run() };
  const r = await evalFn('const b = window.__bench; return { stall: b.maxStall(b.churnFrom, performance.now()), mb: (b.bytes - b.from) / 1048576 };');
  console.log(`== Chromium, a bare page on the test host's bridge: ${pods} pods listed (${(last / 1048576).toFixed(0)} MB)`);
  console.log(`events: ${t.result} at ${rate}/s for ${seconds} s (${r.mb.toFixed(1)} MB), page: ${process.env.TW_FLOOR || "count"}; longest stall meanwhile: ${r.stall.toFixed(0)} ms`);
  if (trace) console.log(`main-thread tasks, ${taskLine('the events', t)}`);
}
