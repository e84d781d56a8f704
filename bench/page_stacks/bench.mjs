// Stacks in the page, in the real window (WebKitGTK, through the window test driver) and in
// Chromium (the built page with a scripted bridge). Prints, for each:
//   the Stacks section with the nine built-ins, 200 user templates and 100 installed stacks:
//   the click on "Stacks" → its view covered with drawn rows and cards and painted, and the
//   longest stall meanwhile; then a screen down at a time to the end (each screen's time, every
//   card and row drawn on the way) and straight back to the catalogue;
//   the Prometheus run form: a plan answer's delivery → the form's page changed to hold it
//   (applied), and → painted (two frames after the frame that first showed it), the longest and
//   the median over 20 answers;
//   the job view following a job that logs 4,000 lines as fast as it can (one copy a frame,
//   100 more lines each, the output open): the longest frame and the longest stall.
// In both engines the Stacks service is answered in the page (the window's calls of Stacks are
// taken before they reach the back end), so both draw the same data.
// TW_USERS and TW_INSTALLS change the sizes (200 user templates, 100 installs); TW_ROUNDS=1 prints
// each plan answer's time in order.
// TW_CSS adds a style sheet to the page first, to try changes of the drawing by hand.
// TW_FRAMES=1 prints the job view's frames (when, how long, how many lines) and its stalls;
// TW_SNAPSHOT=FILE keeps a picture of the window with the job view's 4,000 lines (window only).
// A stall is the longest gap between ticks of a 5 ms timer chain, less the 5 ms. The section
// opens from the cluster's first view once that view has settled (half a second without a
// stall over 20 ms), so its own loading is not counted.
//   node bench.mjs DRIVER [window|chromium|both]
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { home, openWindow, probe, scratch } from '../engines.mjs';
import { browser, fakeBridge, pageDist, serve } from '../../tests/e2e/page/harness.mjs';
import { registryAnswers, clusters, namespaces, podItems, deploymentItems } from '../../tests/e2e/page/fixtures.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const driverPath = resolve(process.argv[2]);
const mode = process.argv[3] ?? 'both';
const box = scratch('bench-page-stacks-');
const USERS = Number(process.env.TW_USERS ?? 200);
const INSTALLS = Number(process.env.TW_INSTALLS ?? 100);
const builtins = JSON.parse(execFileSync('python3', [join(here, 'catalog.py'), join(here, '../../stacks/templates')], { encoding: 'utf8' }));

// ---- the data and the answers, set up in the page by the same script in both engines

const data = `
  const builtins = ${JSON.stringify(builtins)};
  const valkey = builtins.find((s) => s.id === 'valkey');
  const user = Array.from({ length: ${USERS} }, (_, i) => ({ ...valkey, id: 'mine-' + i, name: 'My stack ' + i, category: ['Other', 'Database', 'Team ' + (i % 7)][i % 3], source: 'user' }));
  const stacks = [...builtins, ...user];
  const installed = Array.from({ length: ${INSTALLS} }, (_, i) => {
    const s = builtins[i % builtins.length];
    return { id: s.id, name: s.name, namespace: s.namespace + '-' + i, status: i % 10 === 0 ? 'failed' : 'installed', error: i % 10 === 0 ? 'no pod is ready yet' : undefined,
      installed: '2026-12-01T10:00:00Z', updated: '2026-12-10T10:00:00Z',
      components: s.components.map((c) => ({ name: c.name, kind: c.helm ? 'helm' : c.urls ? 'urls' : 'manifest', source: c.helm ? c.helm.chart : 'manifest', objects: 3 })),
      values: {}, inCatalog: true, access: s.access ?? [], links: i % 3 === 0 ? [{ label: 'Page', url: 'https://page-' + i + '.example.com' }] : [] };
  });
  const prom = builtins.find((s) => s.id === 'prometheus');
  const b = window.__bench;
  b.seq = 0;
  b.plan = (n) => {
    const values = {};
    for (const f of prom.fields ?? []) values[f.key] = f.default ?? '';
    return { values, fieldErrors: {}, warnings: ['plan ' + n], helmMissing: false,
      components: prom.components.map((c) => ({ name: c.name, title: c.title, kind: c.helm ? 'helm' : 'manifest', source: c.helm ? c.helm.repo + ' ' + c.helm.chart : 'manifest', namespace: 'monitoring',
        content: (c.helm?.values ?? c.manifest ?? '') + '\\n# plan ' + n + '\\n' })) };
  };
  b.held = [];
  b.answers = {
    'Stacks.Catalog': () => ({ stacks, errors: [], folder: '/data/stacks', helmInstalled: true }),
    'Stacks.Installed': () => installed,
    'Stacks.Jobs': () => [],
    'Stacks.ClusterOptions': () => ({ ingressClasses: ['traefik'], defaultIngressClass: 'traefik', clusterIssuers: ['letsencrypt'], storageClasses: ['standard'], defaultStorageClass: 'standard', ingressAddresses: [], nodeAddresses: [] }),
    'Stacks.Plan': (args, id) => (b.holdPlans ? (b.held.push(id), b.PENDING) : b.plan(0)),
    'Stacks.Follow': (args, id) => { b.followCh = args[1].$channel; return b.PENDING; },
    'Stacks.Install': () => '1',
  };
  return 1;`;

// Takes the page's Stacks calls: through the scripted bridge in Chromium, before the window's
// own transport in WebKitGTK.
const intercept = `
  const b = window.__bench;
  b.PENDING = {};
  if (window.__fake) {
    b.result = (id, r) => window.__fake.result(id, r);
    b.chan = (ch, v) => window.__fake.chan(ch, v);
    for (const [m, fn] of Object.entries(b.answers)) window.__answers[m] = (args, msg) => { const r = fn(args, msg.id); return r === b.PENDING ? window.__fake.PENDING : r; };
  } else {
    /* The window's port is frozen; its messages leave through the script message handler. */
    const port = window.tarnwickPort;
    const deliver = (msgs) => setTimeout(() => port.deliver(JSON.stringify(msgs)), 0);
    b.result = (id, result) => deliver([{ t: 'result', id, result }]);
    b.chan = (ch, v) => deliver([{ t: 'chan', ch, v }]);
    const h = window.webkit.messageHandlers.tarnwick;
    const post = h.postMessage.bind(h);
    h.postMessage = (text) => {
      const m = JSON.parse(text);
      const fn = m.t === 'call' && b.answers[m.method];
      if (!fn) return post(text);
      const r = fn(m.args, m.id);
      if (r !== b.PENDING) b.result(m.id, r);
    };
    b.intercepted = h.postMessage !== post;
  }
  return 1;`;

const steps = {
  openSection: `
    const b = window.__bench;
    document.querySelector('.cluster-card[data-cluster]')?.click();
    return 1;`,
  // Whether the section's view is drawn: its cards and rows (with the headings between them)
  // cover it from top to bottom, leaving no gap taller than a heading's space.
  covered: `
    const b = window.__bench;
    b.covered = () => {
      const body = document.querySelector('.stacks-body');
      if (!body || !document.querySelector('.stacks-catalogue')) return false;
      const view = body.getBoundingClientRect();
      const parts = [...body.querySelectorAll('.stack-card, .stack-installed-row, .stack-job-row, .stacks-here > h2, .stacks-catalogue > .tabs, .stacks-catalogue > .empty')]
        .map((e) => e.getBoundingClientRect()).filter((r) => r.bottom > view.top && r.top < view.bottom).sort((x, y) => x.top - y.top);
      if (!parts.length) return false;
      const end = Math.min(view.bottom, view.top + body.scrollHeight - body.scrollTop);
      let y = view.top;
      for (const r of parts) {
        if (r.top - y > 40) return false;
        y = Math.max(y, r.bottom);
      }
      return end - y <= 40;
    };
    b.seen = { cards: new Set(), rows: new Set() };
    b.note = () => {
      for (const e of document.querySelectorAll('.stack-card')) b.seen.cards.add(e.dataset.stack);
      for (const e of document.querySelectorAll('.stack-installed-row')) b.seen.rows.add(e.dataset.namespace);
    };
    /* Times one change of the view (a click, a scroll) to the view drawn and painted. */
    b.timed = (change, ready = () => true) => {
      b.at = performance.now(); b.doneAt = 0;
      change();
      const watch = () => {
        if (b.covered() && ready()) {
          b.note();
          b.painted().then((t) => { b.doneAt = t; });
          return;
        }
        requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    };
    return 1;`,
  // Half a second without a stall over 20 ms.
  quiet: `
    const b = window.__bench;
    const now = performance.now();
    b.since ??= now;
    return now - b.since > 500 && b.maxStall(now - 500, now) < 20;`,
  clickStacks: `
    const b = window.__bench;
    const item = [...document.querySelectorAll('.side-item')].find((e) => e.textContent.trim() === 'Stacks');
    if (!item) return 0;
    /* The first screen holds installed rows when there are any. */
    b.timed(() => item.click(), () => ${INSTALLS} === 0 || !!document.querySelector('.stack-installed-row'));
    return 1;`,
  viewDrawn: `
    const b = window.__bench;
    return b.doneAt ? { ms: b.doneAt - b.at, stall: b.maxStall(b.at, b.doneAt) } : null;`,
  // A screen further down, until the end of the section.
  screenDown: `
    const b = window.__bench;
    const body = document.querySelector('.stacks-body');
    if (body.scrollTop + body.clientHeight >= body.scrollHeight - 1) return 0;
    b.timed(() => { body.scrollTop += body.clientHeight; });
    return 1;`,
  seen: `
    const b = window.__bench;
    b.note();
    return { cards: b.seen.cards.size, rows: b.seen.rows.size, height: document.querySelector('.stacks-body').scrollHeight };`,
  // Straight to the catalogue, its first cards at the top of the view.
  toCatalogue: `
    const b = window.__bench;
    const body = document.querySelector('.stacks-body');
    const at = document.querySelector('.stacks-catalogue').getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
    b.timed(() => { body.scrollTop = at; });
    return 1;`,
  openForm: `
    const b = window.__bench;
    b.holdPlans = true;
    document.querySelector('.stack-card[data-stack="prometheus"] .btn-primary').click();
    return 1;`,
  formReady: `
    const b = window.__bench;
    return !!document.querySelector('.stack-run') && b.held.length > 0;`,
  planRound: `
    const b = window.__bench;
    const n = ++b.seq;
    const id = b.held.shift();
    b.at = performance.now(); b.doneAt = 0; b.appliedAt = 0;
    const shown = () => document.querySelector('.stack-warning')?.textContent === 'plan ' + n;
    /* Applied: the first change of the page that holds the answer. */
    const seen = new MutationObserver(() => { if (shown()) { b.appliedAt = performance.now(); seen.disconnect(); } });
    seen.observe(document.body, { subtree: true, childList: true, characterData: true });
    b.result(id, b.plan(n));
    const watch = () => {
      if (shown()) { b.painted().then((t) => { b.doneAt = t; }); return; }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    return 1;`,
  planApplied: `
    const b = window.__bench;
    if (!b.doneAt) return null;
    const r = { ms: b.doneAt - b.at, applied: b.appliedAt - b.at };
    /* The next request, as a change of the form makes one. */
    const input = document.querySelector('.stack-run .stack-field input.input:not([type=password])');
    if (input) {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(input, input.value + 'x');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return r;`,
  nextHeld: `return window.__bench.held.length > 0;`,
  follow: `
    const b = window.__bench;
    if (!b.followCh) return 0;
    const steps = ['namespace', 'prometheus', 'grafana'].map((name) => ({ name, title: name, status: 'running' }));
    const job = { id: '1', cluster: b.cluster, namespace: 'monitoring', stack: 'prometheus', name: 'Prometheus', action: 'install', state: 'running', started: '', steps, output: [] };
    const lines = [];
    b.frameGaps = []; b.at = performance.now(); b.doneAt = 0; b.opened = false;
    b.frameLog = [];
    let last = performance.now();
    const frame = () => {
      const now = performance.now();
      b.frameGaps.push(now - last);
      b.frameLog.push(Math.round(now - b.at) + ':' + Math.round(now - last) + '@' + lines.length + (b.opened ? '' : 'c'));
      last = now;
      if (lines.length >= 4000) {
        if (document.querySelector('.stack-output .link')?.textContent === ' Output (4000 lines)') { b.painted().then((t) => { b.doneAt = t; }); return; }
      } else {
        for (let i = 0; i < 100; i++) lines.push('helm: ' + lines.length + ' ' + 'x'.repeat(60));
        b.chan(b.followCh, { ...job, output: lines.slice() });
      }
      /* Opened once the view shows its output's disclosure (a window's copy comes a task later). */
      if (!b.opened && lines.length && document.querySelector('.stack-output .link')) {
        b.opened = true;
        document.querySelector('.stack-output .link').click();
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    return 1;`,
  longLines: `
    const b = window.__bench;
    const output = [];
    for (let i = 0; i < 4000; i++) output.push('helm: ' + i + ' ' + 'x'.repeat(60));
    for (let i = 0; i < 10; i++) output.push('helm: long ' + i + ' ' + 'abcdefghij'.repeat(20) + ' the end');
    b.chan(b.followCh, { id: '1', cluster: b.cluster, namespace: 'monitoring', stack: 'prometheus', name: 'Prometheus', action: 'install', state: 'running', started: '',
      steps: ['namespace', 'prometheus', 'grafana'].map((name) => ({ name, title: name, status: 'running' })), output });
    return 1;`,
  followed: `
    const b = window.__bench;
    if (!b.doneAt) return null;
    return { ms: b.doneAt - b.at, frame: Math.max(...b.frameGaps.slice(1)), stall: b.maxStall(b.at, b.doneAt), frames: b.frameLog.join(' '),
      stalls: b.stalls.filter(([t, d]) => t >= b.at - 5 && d > 10).map(([t, d]) => Math.round(t - b.at) + '+' + Math.round(d)).join(' ') };`,
};

async function poll(evalFn, body, what, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await evalFn(body);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function run(engine, evalFn, cluster, snapshot = null) {
  await poll(evalFn, `return !!document.querySelector('.cluster-card[data-cluster]');`, 'the home page');
  await evalFn(probe);
  if (process.env.TW_CSS) await evalFn(`const s = document.createElement('style'); s.textContent = ${JSON.stringify(process.env.TW_CSS)}; document.head.append(s); return 1;`);
  await evalFn(data);
  await evalFn(intercept);
  await evalFn(`window.__bench.cluster = ${JSON.stringify(cluster)}; return 1;`);
  await evalFn(steps.covered);
  await evalFn(steps.openSection);
  // The cluster's first view settles (its own loading is not the section's), then Stacks.
  await poll(evalFn, `return !!document.querySelector('.side-item');`, 'the sidebar');
  await poll(evalFn, steps.quiet, 'a quiet page');
  await poll(evalFn, steps.clickStacks, 'the sidebar');
  const section = await poll(evalFn, steps.viewDrawn, 'the section');
  // The whole section, a screen at a time: every card and row is drawn on the way.
  const downs = [];
  let stall = 0;
  while (await evalFn(steps.screenDown)) {
    const d = await poll(evalFn, steps.viewDrawn, 'a screen further down');
    downs.push(d.ms);
    stall = Math.max(stall, d.stall);
  }
  const seen = await evalFn(steps.seen);
  await evalFn(steps.toCatalogue);
  const jump = await poll(evalFn, steps.viewDrawn, 'the catalogue');
  downs.sort((x, y) => x - y);
  console.log(`== ${engine}`);
  console.log(`Stacks section, ${9 + USERS} stacks and ${INSTALLS} installs: click → first screen painted ${section.ms.toFixed(0)} ms; longest stall ${section.stall.toFixed(0)} ms`);
  console.log(`  a screen down at a time to the end (${downs.length} screens, ${seen.cards} cards and ${seen.rows} rows drawn on the way): longest ${downs.at(-1)?.toFixed(0) ?? 0} ms, median ${downs[downs.length >> 1]?.toFixed(0) ?? 0} ms; longest stall ${stall.toFixed(0)} ms`);
  console.log(`  straight to the catalogue: its cards painted ${jump.ms.toFixed(0)} ms; longest stall ${jump.stall.toFixed(0)} ms`);
  await poll(evalFn, `return !!document.querySelector('.stack-card[data-stack="prometheus"]');`, 'the Prometheus card');
  await evalFn(steps.openForm);
  await poll(evalFn, steps.formReady, 'the run form');
  const rounds = [];
  const applied = [];
  for (let i = 0; i < 20; i++) {
    await poll(evalFn, steps.nextHeld, 'a plan request');
    await evalFn(steps.planRound);
    const r = await poll(evalFn, steps.planApplied, 'the plan applied');
    rounds.push(r.ms);
    applied.push(r.applied);
  }
  if (process.env.TW_ROUNDS) console.log(`  plan answers in order (applied/painted): ${rounds.map((x, i) => applied[i].toFixed(0) + '/' + x.toFixed(0)).join(' ')} ms`);
  rounds.sort((x, y) => x - y);
  applied.sort((x, y) => x - y);
  console.log(`Prometheus run form, plan answer → applied to the form: longest ${applied.at(-1).toFixed(0)} ms, median ${applied[10].toFixed(0)} ms; → painted: longest ${rounds.at(-1).toFixed(0)} ms, median ${rounds[10].toFixed(0)} ms over ${rounds.length}`);
  // Run: the form becomes the job view, which follows the job.
  await poll(evalFn, `return !document.querySelector('.modal-foot .btn-primary').disabled;`, 'Run enabled');
  await evalFn(`window.__bench.followCh = 0; document.querySelector('.modal-foot .btn-primary').click(); return 1;`);
  await poll(evalFn, steps.follow, 'the job view');
  const followed = await poll(evalFn, steps.followed, 'the 4,000 lines', 180000);
  console.log(`job view following 4,000 lines (100 a frame): all shown ${followed.ms.toFixed(0)} ms; longest frame ${followed.frame.toFixed(0)} ms, longest stall ${followed.stall.toFixed(0)} ms`);
  if (process.env.TW_FRAMES) console.log(`  frames (at:gap@lines, c while the output is closed) ${followed.frames}\n  stalls (at+ms) ${followed.stalls}`);
  if (snapshot && process.env.TW_SNAPSHOT) {
    await snapshot(process.env.TW_SNAPSHOT);
    // Then with long lines at the end, scrolled sideways.
    await evalFn(steps.longLines);
    await poll(evalFn, `return document.querySelector('.stack-output .link')?.textContent === ' Output (4010 lines)';`, 'the long lines');
    await evalFn(`const el = document.querySelector('.stack-output-text'); el.scrollLeft = 400; return await window.__bench.painted();`);
    await snapshot(process.env.TW_SNAPSHOT.replace(/(\.png)?$/, '-sideways.png'));
  }
}

if (mode === 'window' || mode === 'both') {
  const kubeconfig = join(box.dir, 'kubeconfig');
  writeFileSync(kubeconfig, 'apiVersion: v1\nkind: Config\nclusters:\n- name: far\n  cluster:\n    server: https://127.0.0.1:1\ncontexts:\n- name: far\n  context:\n    cluster: far\n    user: far\nusers:\n- name: far\n  user:\n    token: x\ncurrent-context: far\n');
  const w = await openWindow(driverPath, home(box, kubeconfig, 'window'), box);
  const list = await w.evalFn(`return await globalThis.tarnwickBridge.call('Clusters.List');`);
  // The driver answers a snapshot with its colour count, not a result.
  await run('real window (WebKitGTK under Xvfb)', w.evalFn, list.clusters[0].id, (path) => w.ask('snapshot ' + path).catch(() => undefined));
  await w.close();
}

if (mode === 'chromium' || mode === 'both') {
  const dist = await pageDist();
  const server = await serve(dist);
  const b = await browser({ width: 1360, height: 860 });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  const only = [clusters[0]];
  await page.addInitScript(fakeBridge);
  await page.addInitScript(registryAnswers, { clusters: only, namespaces, pods: podItems, deployments: deploymentItems });
  await page.goto(server.url);
  const evalFn = (body) => page.evaluate(`(async () => { ${body} })()`);
  await run('Chromium (scripted bridge)', evalFn, only[0].id);
  await b.close();
  await server.close();
}
process.exit(0);
