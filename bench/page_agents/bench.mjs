// Agents in the page, in the real window (WebKitGTK, through the window test driver) and in
// Chromium (the built page with a scripted bridge). Prints, for each:
//   an approval request for an apply of 50 objects, one a ConfigMap of 5,000 lines: the event's
//   delivery → the window painted, and the longest main-thread stall meanwhile;
//   the countdown's ticks while that window shows: each tick's work (the timer's callback to the
//   footer's new text), the longest and the median, and the longest stall over the ticks;
//   the agents dialog with 300 activity entries while 20 new ones arrive a second for 30 s
//   (each event carries the whole list, as the back end sends it): the longest stall.
// In the window the requests and entries are delivered through the shell's own delivery
// function, as the back end's events come; the dialog needs the back end's `Info` of `Agents`.
// A stall is the longest gap between ticks of a 5 ms timer chain, less the 5 ms (both engines).
// TW_TASKS=1 also traces Chromium's main thread: its longest task in wall and CPU time.
// TW_FRAMES=1 prints the frames and stalls from the request's delivery to its paint;
// TW_OBJECTS and TW_BIG_LINES change the plan's size (50 objects, a ConfigMap of 5,000 lines).
// TW_CSS adds a style sheet to the page first, and TW_REPEAT=n shows the approval n more times
// (each a new request, after the last one went), to try changes of the drawing by hand.
// TW_SETTLE_MS=n holds the approval until the page has been open n ms, and prints the longest
// stall from the meter's start until then. TW_WARM=n first shows and takes away a small approval
// of n objects (the first-time work it leaves to the big one); TW_PERF=FILE records the window's
// page process with perf while the approval is shown (TW_PERF_GRAPH=dwarf for its call graphs).
// TW_SNAPSHOT=FILE keeps a picture of the window with the approval shown (window only); TW_FONTS=1
// prints the fonts (family, size, weight) the approval's text is drawn in, with how many elements use each.
// TW_PROFILE=1 takes a CPU profile of Chromium's page from the request's delivery to its paint
// and prints the functions with the most own time (a dist built without minifying names them).
//   node bench.mjs DRIVER [window|chromium|both] [ticks] [seconds]
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { home, openWindow, probe, scratch } from '../engines.mjs';
import { browser, fakeBridge, pageDist, serve } from '../../tests/e2e/page/harness.mjs';
import { registryAnswers, clusters, namespaces, podItems, deploymentItems } from '../../tests/e2e/page/fixtures.mjs';
import { selfTimes, taskLine, taskTracer } from '../page_lists/tasks.mjs';

const driverPath = resolve(process.argv[2]);
const mode = process.argv[3] ?? 'both';
const [ticks = 10, seconds = 30] = process.argv.slice(4).map(Number);
const box = scratch('bench-page-agents-');

// ---- the measuring script, the same in both engines

const steps = {
  setup: `
    const b = window.__bench;
    b.deliver = (name, data) => window.tarnwickPort.deliver
      ? window.tarnwickPort.deliver(JSON.stringify([{ t: 'event', name, data }]))
      : window.__fake.emit(name, data);
    b.tickStarts = []; b.tickCosts = [];
    const orig = window.setInterval.bind(window);
    window.setInterval = (fn, ms, ...rest) => orig(() => { b.tickStarts.push(performance.now()); fn(); }, ms, ...rest);
    b.watchFooter = () => {
      const el = document.querySelector('.approval-left');
      new MutationObserver(() => {
        const t = b.tickStarts.at(-1);
        if (t !== undefined && b.tickCosts.length < b.tickStarts.length) b.tickCosts.push(performance.now() - t);
      }).observe(el, { subtree: true, childList: true, characterData: true });
    };
    b.request = () => {
      const big = ['data:'];
      for (let i = 0; i < ${Number(process.env.TW_BIG_LINES ?? 5000)}; i++) big.push('  key-' + i + ': value-' + i + '-' + 'x'.repeat(30));
      const diffs = [{ kind: 'ConfigMap', namespace: 'shop', name: 'big', action: 'create', before: '', after: big.join('\\n') + '\\n' }];
      for (let i = 0; i < ${Number(process.env.TW_OBJECTS ?? 50) - 1}; i++) {
        const before = ['apiVersion: v1', 'kind: Service', 'metadata:', '  name: svc-' + i, '  namespace: shop', 'spec:', '  ports:', '  - port: 80', '    targetPort: 8080', '  selector:', '    app: svc-' + i].join('\\n') + '\\n';
        diffs.push({ kind: 'Service', namespace: 'shop', name: 'svc-' + i, action: i % 7 === 0 ? 'unchanged' : 'update', before, after: i % 7 === 0 ? before : before.replace('port: 80', 'port: 8080') });
      }
      const now = Date.now();
      return { id: 'bench' + now, client: 'claude-code', cluster: 'c', clusterName: 'shop-prod', production: true, action: 'apply',
        kind: '', namespace: 'shop', name: '', summary: 'Apply: create configmap big, update service svc-1, update service svc-2, update service svc-3, +46 more',
        reason: 'The services should listen on 8080.', diffs, created: new Date(now).toISOString(), expires: new Date(now + 300000).toISOString() };
    };
    return 1;`,
  showApproval: `
    const b = window.__bench;
    b.at = performance.now(); b.shownAt = 0; b.frameAt = 0;
    b.deliver('agents:approvals', [b.next]);
    b.frames = [];
    const watch = () => {
      b.frames.push(Math.round(performance.now() - b.at));
      if (!b.frameAt && document.querySelector('.modal.approval')) b.painted().then((t) => { b.frameAt = t; });
      if (document.querySelector('.modal.approval .diff-line')) { b.painted().then((t) => { b.shownAt = t; b.watchFooter(); }); return; }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    return 1;`,
  shown: `
    const b = window.__bench;
    if (!b.shownAt) return null;
    b.ticksFrom = performance.now(); b.tickCosts.length = 0; b.tickStarts.length = 0;
    return { frames: b.frames.join(' '), stalls: b.stalls.filter(([t, d]) => t >= b.at - 5 && d > 20).map(([t, d]) => Math.round(t - b.at) + '+' + Math.round(d)).join(' '), ms: b.shownAt - b.at, frame: b.frameAt - b.at, stall: b.maxStall(b.at, b.shownAt), lines: document.querySelectorAll('.modal.approval .diff-line').length,
      objects: document.querySelectorAll('.modal.approval .approval-object').length };`,
  ticked: `
    const b = window.__bench;
    if (b.tickCosts.length < ${ticks}) return null;
    const c = [...b.tickCosts].sort((x, y) => x - y);
    const out = { max: c.at(-1), median: c[Math.floor(c.length / 2)], n: c.length, stall: b.maxStall(b.ticksFrom, performance.now()) };
    b.deliver('agents:approvals', []);
    return out;`,
  openDialog: `
    if (document.querySelector('.modal.approval')) return null;
    document.querySelector('.agents-btn').click();
    return 1;`,
  dialogReady: `return document.querySelectorAll('.agents-activity-row').length || document.querySelector('.agents-switch') ? document.querySelectorAll('.agents-activity-row').length : null;`,
  fill: `
    const b = window.__bench;
    b.entry = (i) => ({ time: new Date(Date.now() - i * 1000).toISOString(), client: 'claude-code', tool: i % 3 ? 'list_pods' : 'get_logs',
      cluster: 'shop-prod', detail: 'namespace shop, pod web-' + i + ', 200 lines', outcome: ['ok', 'ok', 'approved', 'rejected', 'error'][i % 5] });
    b.log = []; for (let i = 0; i < 300; i++) b.log.push(b.entry(i));
    b.fillAt = performance.now(); b.filledAt = 0;
    b.deliver('agents:activity', b.log);
    const watch = () => {
      if (document.querySelectorAll('.agents-activity-row').length) { b.painted().then((t) => { b.filledAt = t; }); return; }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    return 1;`,
  filled: `
    const b = window.__bench;
    return b.filledAt ? { ms: b.filledAt - b.fillAt, stall: b.maxStall(b.fillAt, b.filledAt) } : null;`,
  stream: `
    const b = window.__bench;
    const entry = (i) => ({ time: new Date(Date.now() - i * 1000).toISOString(), client: 'claude-code', tool: i % 3 ? 'list_pods' : 'get_logs',
      cluster: 'shop-prod', detail: 'namespace shop, pod web-' + i + ', 200 lines', outcome: ['ok', 'ok', 'approved', 'rejected', 'error'][i % 5] });
    b.streamFrom = performance.now(); b.streamDone = 0; b.sent = 0;
    const t = setInterval(() => {
      b.log = [entry(0), ...b.log.slice(0, 299)];
      b.deliver('agents:activity', b.log);
      if (++b.sent >= ${seconds * 20}) { clearInterval(t); b.painted().then((x) => { b.streamDone = x; }); }
    }, 50);
    return 1;`,
  streamed: `
    const b = window.__bench;
    if (!b.streamDone) return null;
    return { stall: b.maxStall(b.streamFrom, b.streamDone), sent: b.sent, rows: document.querySelectorAll('.agents-activity-row').length };`,
};

async function poll(evalFn, body, what, ms = 120000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await evalFn(body);
    if (v !== null && v !== undefined && v !== false) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Builds the next request in the page, then lets the stall meter tick again, so the stall that
// building it makes (a 5,000-line text) is not counted as the approval's.
async function makeRequest(evalFn) {
  await evalFn(`window.__bench.next = window.__bench.request(); window.__bench.builtAt = performance.now(); return 1;`);
  await poll(evalFn, `const b = window.__bench; return b.stalls.some(([t, d]) => t + d + 5 > b.builtAt + 20);`, 'the stall meter');
}

async function run(engine, evalFn, trace = null, snapshot = null, pid = null) {
  await poll(evalFn, `return !!document.querySelector('.agents-btn') && !!document.querySelector('.home');`, 'the home page');
  await evalFn(probe);
  await evalFn(steps.setup);
  if (process.env.TW_CSS) await evalFn(`const s = document.createElement('style'); s.textContent = ${JSON.stringify(process.env.TW_CSS)}; document.head.append(s); return 1;`);
  const traced = async (fn) => (trace ? trace(fn) : { result: await fn() });
  const settle = Number(process.env.TW_SETTLE_MS ?? 0);
  if (settle) await poll(evalFn, `return performance.now() > ${settle} || null;`, 'the page to settle', settle + 60000);
  const settled = await evalFn(`const b = window.__bench; return { from: b.stalls[0]?.[0] ?? 0, stall: b.maxStall(0, performance.now()), at: performance.now(), stalls: b.stalls.filter(([, d]) => d > 20).map(([t, d]) => Math.round(t) + '+' + Math.round(d)).join(' ') };`);
  if (process.env.TW_WARM) {
    await evalFn(`const b = window.__bench; const r = b.request(); r.id = 'warm'; r.diffs = r.diffs.slice(0, ${Number(process.env.TW_WARM)}); r.diffs[0] = { ...r.diffs[0], after: r.diffs[0].after.split('\\n').slice(0, 40).join('\\n') }; b.deliver('agents:approvals', [r]); return 1;`);
    await poll(evalFn, `return !!document.querySelector('.modal.approval .diff-line');`, 'warm');
    await new Promise((r) => setTimeout(r, 500));
    await evalFn(`window.__bench.deliver('agents:approvals', []); return 1;`);
    await poll(evalFn, `return !document.querySelector('.modal.approval');`, 'the window to go');
    await new Promise((r) => setTimeout(r, 500));
  }
  await makeRequest(evalFn);
  let perf = null;
  if (pid && process.env.TW_PERF) {
    perf = spawn('perf', ['record', '--call-graph', process.env.TW_PERF_GRAPH ?? 'fp', '-F', '1000', '-o', process.env.TW_PERF, '-p', String(pid())], { stdio: 'inherit' });
    await new Promise((r) => setTimeout(r, 1500));
  }
  const shown = await traced(async () => {
    await evalFn(steps.showApproval);
    return poll(evalFn, steps.shown, 'the approval window');
  });
  if (perf) {
    perf.kill('SIGINT');
    await new Promise((r) => perf.on('exit', r));
  }
  if (snapshot && process.env.TW_SNAPSHOT) await snapshot(process.env.TW_SNAPSHOT);
  if (process.env.TW_FONTS) console.log("fonts:", await evalFn(`const s = new Map(); for (const el of document.querySelectorAll(".modal.approval, .modal.approval *")) { if (![...el.childNodes].some((n) => n.nodeType === 3 && n.nodeValue.trim())) continue; const c = getComputedStyle(el); const k = c.fontFamily + " " + c.fontSize + " " + c.fontWeight + " " + c.fontStyle; s.set(k, (s.get(k) ?? 0) + 1); } return [...s].map(([k, n]) => k + " ×" + n).join(" | ");`));
  for (let k = 0; k < Number(process.env.TW_REPEAT ?? 0); k++) {
    await evalFn(`window.__bench.deliver('agents:approvals', []); return 1;`);
    await poll(evalFn, `return !document.querySelector('.modal.approval');`, 'the window to go');
    await new Promise((r) => setTimeout(r, 300));
    await makeRequest(evalFn);
    await evalFn(steps.showApproval);
    const again = await poll(evalFn, steps.shown, 'the approval window');
    console.log(`  again: painted ${again.frame.toFixed(0)} ms, first diff ${again.ms.toFixed(0)} ms; longest stall ${again.stall.toFixed(0)} ms; frames at ${again.frames}; stalls ${again.stalls}`);
  }
  const ticked = await traced(() => poll(evalFn, steps.ticked, 'the ticks', ticks * 1000 + 60000));
  console.log(`== ${engine}`);
  if (settle) console.log(`the page from ${settled.from.toFixed(0)} ms after its start to the request at ${settled.at.toFixed(0)} ms: longest stall ${settled.stall.toFixed(0)} ms` + (process.env.TW_FRAMES ? `; stalls (at+ms) ${settled.stalls}` : ''));
  console.log(`approval of ${process.env.TW_OBJECTS ?? 50} objects (a ConfigMap of ${process.env.TW_BIG_LINES ?? 5000} lines) → window painted ${shown.result.frame.toFixed(0)} ms, its first diff ${shown.result.ms.toFixed(0)} ms; longest stall ${shown.result.stall.toFixed(0)} ms` +
    ` (${shown.result.lines} diff lines drawn of ${shown.result.objects} objects)`);
  if (trace) console.log(`  ${taskLine('tasks', shown)}`);
  if (process.env.TW_FRAMES) console.log(`  frames at ${shown.result.frames}; stalls (at+ms) ${shown.result.stalls}`);
  console.log(`countdown tick: longest ${ticked.result.max.toFixed(2)} ms, median ${ticked.result.median.toFixed(2)} ms over ${ticked.result.n} ticks; longest stall ${ticked.result.stall.toFixed(0)} ms`);
  if (trace) console.log(`  ${taskLine('tasks', ticked)}`);
  await poll(evalFn, steps.openDialog, 'the window to go');
  try {
    await poll(evalFn, steps.dialogReady, 'the agents dialog', 10000);
  } catch {
    console.log('agents dialog: not measured (the back end does not answer Info of Agents)');
    return;
  }
  const filled = await traced(async () => {
    await evalFn(steps.fill);
    return poll(evalFn, steps.filled, 'the activity list');
  });
  console.log(`agents dialog, 300 entries arrive → 60 rows painted: ${filled.result.ms.toFixed(0)} ms; longest stall ${filled.result.stall.toFixed(0)} ms`);
  if (trace) console.log(`  ${taskLine('tasks', filled)}`);
  const streamed = await traced(async () => {
    await evalFn(steps.stream);
    return poll(evalFn, steps.streamed, 'the activity stream', seconds * 1000 + 60000);
  });
  console.log(`agents dialog, 300 entries and 20 new a second for ${seconds} s (${streamed.result.sent} events, ${streamed.result.rows} rows): longest stall ${streamed.result.stall.toFixed(0)} ms`);
  if (trace) console.log(`  ${taskLine('tasks', streamed)}`);
}

if (mode === 'window' || mode === 'both') {
  const kubeconfig = join(box.dir, 'kubeconfig');
  writeFileSync(kubeconfig, 'apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\nusers: []\n');
  const w = await openWindow(driverPath, home(box, kubeconfig, 'window'), box);
  // The driver answers a snapshot with its colour count, not a result.
  await run('real window (WebKitGTK under Xvfb)', w.evalFn, null, (path) => w.ask('snapshot ' + path).catch(() => undefined), w.webPid);
  await w.close();
}

function agentAnswers() {
  const a = window.__answers;
  a['Agents.Info'] = () => ({ enabled: true, running: true, url: 'http://127.0.0.1:47428/mcp', token: 'a'.repeat(48), command: '/usr/bin/tarnwick',
    args: ['mcp', '--config', '/home/u/.local/share/tarnwick/mcp.json'], configPath: '/home/u/.local/share/tarnwick/mcp.json' });
  a['Agents.Activity'] = () => [];
  a['Agents.Decide'] = () => null;
}

// Wraps the first traced step (the approval) in a CPU profile; later steps go untouched.
async function profiler(page, traced) {
  const inner = traced ?? (await taskTracer(page));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  let first = true;
  return async (fn) => {
    if (!first) return inner(fn);
    first = false;
    await cdp.send('Profiler.start');
    const out = await inner(fn);
    const { profile } = await cdp.send('Profiler.stop');
    const top = selfTimes(profile);
    console.log('  profile, own time:\n' + top.map(([k, ms]) => `    ${ms.toFixed(1)} ms ${k}`).join('\n'));
    return out;
  };
}

if (mode === 'chromium' || mode === 'both') {
  const dist = await pageDist();
  const server = await serve(dist);
  const b = await browser({ width: 1360, height: 860 });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  await page.addInitScript(fakeBridge);
  await page.addInitScript(registryAnswers, { clusters, namespaces, pods: podItems, deployments: deploymentItems });
  await page.addInitScript(agentAnswers);
  await page.goto(server.url);
  const evalFn = (body) => page.evaluate(`(async () => { ${body} })()`);
  let trace = process.env.TW_TASKS ? await taskTracer(page) : null;
  if (process.env.TW_PROFILE) trace = await profiler(page, trace);
  await run('Chromium (scripted bridge)', evalFn, trace);
  await b.close();
  await server.close();
}
process.exit(0);
