// The Pods list at 30,000 pods on the fake API server, in the real window (WebKitGTK, through
// the window test driver) and in Chromium (through the test host). Prints, for each:
//   click on Pods → first rows painted, and → all rows listed;
//   the longest main-thread stall from the click to the rows;
//   the longest stall while the fake sends 1,000 MODIFIED events a second for 30 s;
//   sorting all rows by another column (click → rows painted);
//   typing a filter key by key at a person's pace, then taking it back with backspaces: per key,
//   the time from its keydown to the frame that shows its rows, the longest stall meanwhile and
//   whether the box showed the key in the first frame after it;
//   the resident memory of the page's process.
// TW_PLUGIN_COLUMN=1 loads the sample plugin (tests/e2e/page/sample-plugin), whose column shows in
// the Pods list, before the click on Pods: the same figures with a plugin column.
// TW_FILTER_TEXT is the filter typed (web-7f by default: the fake's pods are web-<hash>-<hex>),
// TW_TYPE_MS the time between keys (150), and TW_FILTER_ONLY=1 types it and skips the events and
// the sorts.
// A stall is the longest gap between ticks of a 5 ms timer chain, less the 5 ms (both engines;
// WebKit has no long-task entries).
//   node bench.mjs FAKE DRIVER TESTHOST [window|chromium|both] [pods] [rate] [seconds] [namespaces] [nodes]
// (10 namespaces and 250 nodes by default; Kubernetes' largest cluster: 150000 1000 30 1000 5000)
// In Chromium, TW_PROFILE=1 prints the functions that took the most time in the events and the
// sorts (a CPU profile), and TW_PAGE_JS=FILE serves that script instead of the built page's.
// `floor` instead of an engine: the same events to a bare page that leaves them unread (floor.mjs).
// TW_ALLOC=1 (Chromium) prints where the page allocated most during the events and the sorts,
// garbage included (a sampling heap profile).
// TW_HEAP=1 (Chromium) prints what the page's heap holds once the pods are listed: the bytes
// and counts per kind of object (a heap snapshot).
// TW_TASKS=1 traces Chromium's main thread and prints its longest task in wall and CPU time
// while the pods are listed and while the events arrive (CPU time holds on a loaded machine).
// TW_WHY=1 (both engines) times the page's own tasks during the events (timer and frame callbacks
// with the microtasks they queue, every JSON parse, and the lists' own steps) and prints, for
// each stall over 50 ms (TW_WHY_MS for another threshold, also for TW_GC and TW_SCHED),
// the ones that ran in it: a stall none of them fills is the engine's own work.
// TW_GC=1 (window) has JSC log its collections (JSC_logGC) and prints those that fell in each
// stall over 50 ms (kind, the pauses it made, its whole cycle), and a summary of the events',
// every full collection of the run (heap before → after) and how fast the heap grows past the
// Eden collections (what each event leaves in the old generation).
// TW_CSS=RULES (both engines) adds a style sheet to the page before the click (e.g.
// "* { animation: none !important }" to see what the page's animations cost). TW_SETTLE=S prints
// the page's memory every second for S seconds once listed, with nothing going on.
// TW_SCHED=1 (window) samples the web process's threads' scheduler counters (schedstat) every
// millisecond or so and prints, for each stall over 50 ms, how long its main thread ran and how
// long it waited for a CPU, and what the other threads ran meanwhile: on a loaded machine a
// stall can be mostly waiting.
import { readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { home, openWindow, probe, rendererMemory, scratch, startFake, startHost } from '../engines.mjs';
import { mb } from '../procs.mjs';
import { browser } from '../../tests/e2e/page/harness.mjs';
import { taskLine, taskTracer } from './tasks.mjs';
import { floor } from './floor.mjs';
import { collections, collectionsIn, printCollections } from '../jsc_gc.mjs';

const [fakePath, driverPath, hostPath] = process.argv.slice(2, 5).map((p) => resolve(p));
const mode = process.argv[5] ?? 'both';
const [pods = 30000, rate = 1000, seconds = 30, namespaces = 10, nodes = 250] = process.argv.slice(6).map(Number);
const box = scratch('bench-page-lists-');
// The stalls TW_WHY, TW_GC and TW_SCHED explain: those over TW_WHY_MS (50 by default).
const whyMs = Number(process.env.TW_WHY_MS ?? 50);

const { fake, next: fakeNext, kubeconfig } = await startFake(fakePath, [pods, namespaces, nodes], box);
async function churn() {
  fake.stdin.write(`churn ${rate} ${seconds}\n`);
  return fakeNext(seconds * 1000 + 120000);
}


// ---- the measuring script, the same in both engines

const filterText = process.env.TW_FILTER_TEXT ?? 'web-7f';
const typeMs = Number(process.env.TW_TYPE_MS ?? 150);
const filterOnly = !!process.env.TW_FILTER_ONLY;
let pluginDir = '';
if (process.env.TW_PLUGIN_COLUMN) {
  const { cpSync, mkdirSync } = await import('node:fs');
  const { buildSample } = await import('../../tests/e2e/page/sample-plugin/build.mjs');
  pluginDir = `${box.dir}/sample-plugin`;
  mkdirSync(pluginDir, { recursive: true });
  cpSync(new URL('../../tests/e2e/page/sample-plugin/package.json', import.meta.url), `${pluginDir}/package.json`);
  await buildSample(`${pluginDir}/dist`, 'bench');
}

const steps = {
  openCluster: `
    const card = document.querySelector('.cluster-card[data-cluster]');
    if (!card) return false;
    card.click();
    return true;`,
  sidebarReady: `return !!document.querySelector('.side-item');`,
  clickPods: `
    const b = window.__bench;
    const item = [...document.querySelectorAll('.side-item')].find((e) => e.textContent.trim() === 'Pods');
    b.clickAt = performance.now();
    b.firstAt = 0; b.allAt = 0;
    item.click();
    const watch = () => {
      if (!b.firstAt && document.querySelector('.tbody .tr')) {
        requestAnimationFrame(() => { b.firstAt = performance.now(); });
      }
      const count = document.querySelector('.list-count')?.textContent;
      if (b.firstAt && !b.allAt && count === String(${pods}) && !document.querySelector('.list-head .spin')) {
        b.allAt = performance.now();
        return;
      }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
    return 1;`,
  // With the listing's stalls over the TW_WHY threshold, and the page's tasks in them (TW_WHY).
  listed: `
    const b = window.__bench;
    if (!b.allAt) return null;
    return { first: b.firstAt - b.clickAt, all: b.allAt - b.clickAt, stallToFirst: b.maxStall(b.clickAt, b.firstAt),
      stallToAll: b.maxStall(b.clickAt, b.allAt), rowsInDom: document.querySelectorAll('.tbody .tr').length,
      origin: performance.timeOrigin, from: b.clickAt,
      busy: b.stalls.reduce((m, [t, d]) => (t >= b.clickAt && t <= b.allAt && d > 0 ? m + d : m), 0),
      sums: (() => { const sums = {}; for (const [k, s, ms] of window.__why?.recs ?? []) if (s >= b.clickAt && s <= b.allAt) { const e = (sums[k] ??= { n: 0, ms: 0 }); e.n++; e.ms += ms; } return sums; })(),
      stalls: b.stalls.filter(([t, d]) => t >= b.clickAt && t <= b.allAt && d > ${whyMs}).map(([t, d]) => ({ at: (t - b.clickAt) / 1000, ms: d,
        in: (window.__why?.recs ?? []).filter(([, s, ms]) => s + ms > t && s < t + d + 5 && ms >= 2).map(([k, s, ms, x]) => ({ kind: k, from: s - t, ms, what: x })) })) };`,
  markChurn: `window.__bench.churnFrom = performance.now(); if (window.__why) window.__why.recs = []; return 1;`,
  churnDone: `
    const b = window.__bench;
    const to = performance.now();
    const long = b.stalls.filter(([t, d]) => t >= b.churnFrom && t <= to && d > 50).map(([t, d]) => [(t - b.churnFrom) / 1000, d]);
    const w = window.__why;
    const over = b.stalls.filter(([t, d]) => t >= b.churnFrom && t <= to && d > ${whyMs});
    const why = w ? over.map(([t, d]) => ({ at: (t - b.churnFrom) / 1000, ms: d,
      in: w.recs.filter(([, s, ms]) => s + ms > t && s < t + d + 5 && ms >= 2).map(([k, s, ms, x]) => ({ kind: k, from: s - t, ms, what: x })) })) : null;
    const top = w ? w.recs.filter(([, s]) => s >= b.churnFrom).sort((x, y) => y[2] - x[2]).slice(0, 12).map(([k, s, ms, x]) => ({ kind: k, at: (s - b.churnFrom) / 1000, ms, what: x })) : null;
    const sums = {};
    if (w) for (const [k, s, ms] of w.recs) if (s >= b.churnFrom) { const e = (sums[k] ??= { n: 0, ms: 0, over20: 0 }); e.n++; e.ms += ms; if (ms > 20) e.over20++; }
    const explain = over.map(([t, d]) => [(t - b.churnFrom) / 1000, d]);
    return { stall: b.maxStall(b.churnFrom, to), ticks: b.stalls.filter(([t]) => t >= b.churnFrom).length, long, why, top, sums,
      origin: performance.timeOrigin, from: b.churnFrom, to, explain };`,
  // Wraps the page's timers, frame callbacks and JSON parses to time them (TW_WHY).
  why: `
    if (window.__why) return 1;
    const w = (window.__why = { recs: [] });
    const label = (fn) => String(fn).replace(/\\s+/g, ' ').slice(0, 70);
    const rec = (k, t0, fn) => {
      const t1 = performance.now();
      if (t1 - t0 >= 2) w.recs.push([k, t0, t1 - t0, t1 - t0 >= 8 && fn ? label(fn) : '']);
    };
    const timed = (k, fn) => function (...a) {
      const t0 = performance.now();
      try { return fn.apply(this, a); } finally { rec(k, t0, fn); queueMicrotask(() => rec(k + '+micro', t0, fn)); }
    };
    const st = window.setTimeout;
    window.setTimeout = function (fn, ms, ...a) { return st.call(window, typeof fn === 'function' ? timed('timeout', fn) : fn, ms, ...a); };
    const raf = window.requestAnimationFrame;
    window.requestAnimationFrame = function (fn) { return raf.call(window, timed('frame', fn)); };
    const parse = JSON.parse;
    JSON.parse = function (text, r) {
      const t0 = performance.now();
      try { return parse.call(JSON, text, r); } finally { const t1 = performance.now(); if (t1 - t0 >= 2) w.recs.push(['parse', t0, t1 - t0, String(text).length]); }
    };
    return 1;`,
  // After the events the page may still be working through ones that queued up: the sorts start
  // once a second passes without a gap over 30 ms (at most 30 s later), and say how long that took.
  quiet: `
    const b = window.__bench;
    const from = performance.now();
    while (performance.now() - from < 30000) {
      await new Promise((r) => setTimeout(r, 250));
      const now = performance.now();
      if (now - from >= 1000 && b.maxStall(now - 1000, now) <= 30) break;
    }
    return performance.now() - from;`,
  // A key as the engine hands it to the page: keydown, the box's new value with its input event,
  // keyup, in one task, 800 ms after the box takes the focus (a person's move to the first key).
  // A key is timed from when it was due: a busy page takes it late, as it would a real one. A key
  // whose rows never came (a later key's came first) waited for those. (No comments inside: the
  // window's driver takes a script as one line.)
  typing: `
    const b = window.__bench;
    const input = document.querySelector('[data-list-filter]');
    const count = () => document.querySelector('.list-count');
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const text = ${JSON.stringify(filterText)};
    const seq = [];
    for (let i = 1; i <= text.length; i++) seq.push(text.slice(0, i));
    for (let i = text.length - 1; i >= 0; i--) seq.push(text.slice(0, i));
    input.focus();
    await new Promise((r) => setTimeout(r, 800));
    const keys = seq.map((v) => ({ v, at: 0, input: -1, lag: false, shown: -1 }));
    let latest = -1;
    let watching = true;
    const frame = () => {
      const now = performance.now();
      if (latest >= 0) {
        const k = keys[latest];
        if (k.input < 0) { k.input = now - k.at; k.lag = input.value !== k.v; }
        if (k.shown < 0 && count()?.dataset.filter === k.v) k.shown = now - k.at;
      }
      if (watching) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const from = performance.now() + 20;
    for (let i = 0; i < keys.length; i++) {
      const k = keys[i];
      k.at = from + i * ${typeMs};
      while (performance.now() < k.at) await new Promise((r) => setTimeout(r, Math.max(0, k.at - performance.now())));
      const prev = i ? keys[i - 1].v : '';
      const key = k.v.length > prev.length ? k.v[k.v.length - 1] : 'Backspace';
      input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
      setValue.call(input, k.v);
      input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: key === 'Backspace' ? 'deleteContentBackward' : 'insertText', data: key === 'Backspace' ? null : key }));
      input.dispatchEvent(new KeyboardEvent('keyup', { key, bubbles: true }));
      latest = i;
    }
    const last = keys[keys.length - 1];
    const end = performance.now() + 30000;
    while (last.shown < 0 && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
    await new Promise((r) => setTimeout(r, 100));
    watching = false;
    const to = performance.now();
    for (let i = 0; i < keys.length; i++) {
      const k = keys[i];
      k.skipped = k.shown < 0;
      if (k.skipped) {
        const j = keys.findIndex((x, n) => n > i && x.shown >= 0);
        k.shown = j < 0 ? to - k.at : keys[j].at + keys[j].shown - k.at;
      }
      k.stall = b.maxStall(k.at, k.at + k.shown);
      k.why = (window.__why?.recs ?? []).filter(([, s, ms]) => s + ms > k.at && s < k.at + k.shown && ms >= 2).map(([n, s, ms, x]) => [n, s - k.at, ms, String(x).slice(0, 60)]);
    }
    return { keys, stall: b.maxStall(from, to), settle: last.shown, rows: count()?.textContent, origin: performance.timeOrigin };`,
  sort: `
    const b = window.__bench;
    const out = [];
    for (const id of ['node', 'age', 'restarts', 'name']) {
      const h = document.querySelector('.th [data-column="' + id + '"]');
      if (!h) continue;
      const before = document.querySelector('.tbody .tr')?.textContent;
      const t0 = performance.now();
      h.click();
      await new Promise((r) => setTimeout(r, 0));
      const t1 = await b.painted();
      out.push({ column: id, ms: t1 - t0, changed: document.querySelector('.tbody .tr')?.textContent !== before });
      await new Promise((r) => setTimeout(r, 300));
    }
    return out;`,
};

// A stall's line, then the page's tasks that ran in it.
// With TW_WHY: where the listing's time went, the main thread's busy time beside the page's own
// tasks and steps (spans nest: a timer's time holds the list's steps run in it).
function printListingTime(l) {
  if (!process.env.TW_WHY || !l.sums) return;
  console.log(`listing: main thread busy ${(l.busy / 1000).toFixed(1)} s of ${(l.all / 1000).toFixed(1)} s`);
  for (const [k, e] of Object.entries(l.sums).sort((a, b) => b[1].ms - a[1].ms)) console.log(`  ${k}: ${(e.ms / 1000).toFixed(2)} s in ${e.n}`);
}

function printStall(line, s) {
  const f = (x) => x.toFixed(1);
  console.log(`  ${line}`);
  for (const x of s.in) console.log(`    ${x.kind} from +${f(x.from)} ms for ${f(x.ms)} ms ${x.what}`);
}

function report(engine, r) {
  console.log(`== ${engine}: ${pods} pods in ${namespaces} namespaces on ${nodes} nodes`);
  console.log(`click on Pods → first rows painted:   ${r.listed.first.toFixed(0)} ms`);
  console.log(`click on Pods → all ${pods} listed:  ${r.listed.all.toFixed(0)} ms`);
  console.log(`longest stall, click → first rows:    ${r.listed.stallToFirst.toFixed(0)} ms`);
  console.log(`longest stall, click → all listed:    ${r.listed.stallToAll.toFixed(0)} ms`);
  console.log(`rows in the page's DOM:               ${r.listed.rowsInDom}`);
  printListingTime(r.listed);
  console.log(`events: ${r.churned} at ${rate}/s; longest stall meanwhile: ${r.churn.stall.toFixed(0)} ms`);
  console.log(`stalls over 50 ms in the events:      ${r.churn.long.length}${r.churn.long.length ? ` (at s: ms) ${r.churn.long.map(([t, d]) => `${t.toFixed(1)}: ${d.toFixed(0)}`).join(', ')}` : ''}`);
  if (r.churn.why) {
    const f = (x) => x.toFixed(1);
    console.log(`page tasks in the events (≥ 2 ms): ${Object.entries(r.churn.sums).map(([k, e]) => `${k} ${e.n}× ${e.ms.toFixed(0)} ms (${e.over20} > 20 ms)`).join('; ')}`);
    for (const t of r.churn.top) console.log(`  longest: ${t.kind} at ${f(t.at)} s ${f(t.ms)} ms ${t.what}`);
    for (const s of r.churn.why) printStall(`stall at ${f(s.at)} s, ${s.ms.toFixed(0)} ms: ${s.in.length ? '' : 'none of the page\'s tasks'}`, s);
  }
  if (r.listed.stalls.length && (r.churn.why || r.gcs)) {
    const base = r.listed.origin + r.listed.from;
    for (const s of r.listed.stalls) {
      const hit = collectionsIn(r.gcs ?? [], base + s.at * 1000, s.ms).map((g) => `${g.kind} ${g.cycle.toFixed(1)} ms`);
      printStall(`listing stall at ${s.at.toFixed(1)} s, ${s.ms.toFixed(0)} ms${hit.length ? ` (collections: ${hit.join(', ')})` : ''}:`, s);
    }
  }
  if (r.gcs) printCollections(r.churn, r.gcs, 'the events', { rate });
  if (r.sched) printScheduling(r.churn, r.sched);
  console.log(`quiet again after the events:         ${r.quiet.toFixed(0)} ms`);
  for (const s of r.sort) console.log(`sort by ${s.column.padEnd(9)} click → painted:     ${s.ms.toFixed(0)} ms${s.changed ? '' : ' (first row unchanged)'}`);
  console.log(`page process resident memory:         ${mb(r.rssListed)} listed, ${mb(r.rssEnd)} after the events`);
  console.log(`  peak from the click to a second after listed: ${mb(r.listed.rssPeak)}`);
  const peaks = [];
  for (const [t, b] of r.during) peaks[Math.floor(t / 5)] = Math.max(peaks[Math.floor(t / 5)] ?? 0, b);
  console.log(`  during the events, peak per 5 s:    ${peaks.map((b) => mb(b ?? 0)).join(', ')}`);
}

function reportTyping(engine, listed, t) {
  if (listed) {
    console.log(`== ${engine}: ${pods} pods in ${namespaces} namespaces on ${nodes} nodes`);
    console.log(`click on Pods → first rows painted:   ${listed.first.toFixed(0)} ms`);
    console.log(`click on Pods → all ${pods} listed:  ${listed.all.toFixed(0)} ms`);
    console.log(`longest stall, click → first rows:    ${listed.stallToFirst.toFixed(0)} ms`);
    console.log(`longest stall, click → all listed:    ${listed.stallToAll.toFixed(0)} ms`);
    printListingTime(listed);
    // With TW_WHY: the listing's stalls and the page's tasks in them.
    if (process.env.TW_WHY) for (const s of listed.stalls) printStall(`listing stall at ${s.at.toFixed(1)} s, ${s.ms.toFixed(0)} ms:`, s);
  }
  const ms = t.keys.map((k) => k.shown).sort((a, b) => a - b);
  const f = (x) => x.toFixed(0);
  console.log(`filter "${filterText}" typed and taken back, a key each ${typeMs} ms, ${t.keys.length} keys:`);
  // With TW_SCHED (window): how long the page's main thread ran and waited for a CPU meanwhile.
  const cpu = (k) => {
    if (!t.sched) return '';
    const t0 = t.origin + k.at, t1 = t0 + k.shown;
    let a = null, b = null;
    for (const x of t.sched) {
      if (x.t <= t0 && (!a || x.t > a.t)) a = x;
      if (x.t >= t1 && (!b || x.t < b.t)) b = x;
    }
    return a && b ? `; main thread ran ${f((b.run - a.run) / 1e6)} ms, waited ${f((b.wait - a.wait) / 1e6)} ms` : '';
  };
  for (const k of t.keys) {
    console.log(`  ${JSON.stringify(k.v).padEnd(10)} rows in ${f(k.shown).padStart(4)} ms${k.skipped ? ' (a later key\'s rows came first)' : ''}, box in ${f(k.input)} ms${k.lag ? ' LAGGED' : ''}, longest stall ${f(k.stall)} ms${cpu(k)}`);
    // With TW_WHY: the page's tasks and the list's steps of 2 ms or more meanwhile.
    for (const [n, s, d, x] of k.why ?? []) console.log(`      ${n} at +${f(s)} ms for ${d.toFixed(1)} ms ${x}`);
  }
  console.log(`filter, key → its rows drawn:         median ${f(ms[ms.length >> 1])} ms, max ${f(ms[ms.length - 1])} ms`);
  console.log(`filter, longest stall while typing:   ${f(t.stall)} ms`);
  console.log(`filter, last key → settled:           ${f(t.settle)} ms`);
  console.log(`filter, keys the box showed late:     ${t.keys.filter((k) => k.lag).length}; count at the end: ${t.rows}`);
}

// The web process's threads' time on a CPU and waiting for one (ns, from schedstat), sampled
// with the time of each sample (epoch ms).
function scheduler(pid) {
  const samples = [];
  const names = new Map();
  const read = () => {
    const t = performance.timeOrigin + performance.now();
    const run = new Map();
    let main = null;
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const [r, w] = readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ').map(Number);
        if (!names.has(tid)) names.set(tid, readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim());
        if (Number(tid) === pid) main = [r, w];
        else run.set(names.get(tid), (run.get(names.get(tid)) ?? 0) + r);
      } catch {
        // a thread that ended
      }
    }
    if (main) samples.push({ t, run: main[0], wait: main[1], others: run });
  };
  const timer = setInterval(read, 1);
  return { samples, stop: () => clearInterval(timer) };
}

function printScheduling(churn, samples) {
  const from = churn.origin + churn.from;
  const at = (t, after) => {
    let best = null;
    for (const s of samples) if (after ? s.t >= t : s.t <= t) if (!best || (after ? s.t < best.t : s.t > best.t)) best = s;
    return best;
  };
  const ms = (ns) => (ns / 1e6).toFixed(0);
  let ran = 0, waited = 0;
  for (const [s, d] of churn.explain) {
    const t0 = from + s * 1000, t1 = t0 + d + 5;
    const a = at(t0, false), b = at(t1, true);
    if (!a || !b) continue;
    ran = Math.max(ran, b.run - a.run);
    waited = Math.max(waited, b.wait - a.wait);
    const others = [...b.others].map(([k, v]) => [k, v - (a.others.get(k) ?? 0)]).filter(([, v]) => v > 2e6).sort((x, y) => y[1] - x[1]);
    console.log(`  stall at ${s.toFixed(1)} s, ${d.toFixed(0)} ms (sampled over ${(b.t - a.t).toFixed(0)} ms): main thread ran ${ms(b.run - a.run)} ms, waited ${ms(b.wait - a.wait)} ms for a CPU; others ran ${others.map(([k, v]) => `${k} ${ms(v)}`).join(', ') || 'nothing'}`);
  }
  if (churn.explain.length) console.log(`  of the stalls over ${whyMs} ms: the longest run of the main thread in one ${ms(ran)} ms, the longest wait ${ms(waited)} ms`);
}

// Self time per function of a CPU profile, the largest first.
function printProfile(name, p) {
  const dt = new Map();
  for (let i = 0; i < p.samples.length; i++) dt.set(p.samples[i], (dt.get(p.samples[i]) ?? 0) + (p.timeDeltas[i] ?? 0));
  const self = new Map();
  let total = 0;
  for (const n of p.nodes) {
    const us = dt.get(n.id) ?? 0;
    total += us;
    const f = n.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + us);
  }
  console.log(`-- profile of the ${name}: ${(total / 1000).toFixed(0)} ms sampled`);
  for (const [k, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${(us / 1000).toFixed(1).padStart(9)} ms  ${k}`);
  // The longest runs without an idle sample, and what the time went to in them (whole stacks).
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of p.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const label = (id) => { const f = byId.get(id).callFrame; return `${f.functionName || '(anonymous)'}:${f.lineNumber + 1}`; };
  const runs = [];
  let cur = null;
  for (let i = 0; i < p.samples.length; i++) {
    const idle = byId.get(p.samples[i]).callFrame.functionName === '(idle)';
    if (idle) { if (cur) runs.push(cur); cur = null; continue; }
    cur ??= { us: 0, samples: [] };
    cur.us += p.timeDeltas[i + 1] ?? 0;
    cur.samples.push(p.samples[i]);
  }
  if (cur) runs.push(cur);
  for (const r of runs.sort((a, b) => b.us - a.us).slice(0, 3)) {
    const inc = new Map();
    for (const id of r.samples) {
      const seen = new Set();
      for (let x = id; x !== undefined; x = parent.get(x)) {
        const l = label(x);
        if (!seen.has(l)) seen.add(l), inc.set(l, (inc.get(l) ?? 0) + 1);
      }
    }
    const top = [...inc].sort((a, b) => b[1] - a[1]).filter(([l]) => !l.startsWith('(root)')).slice(0, 14);
    console.log(`   busy run of ${(r.us / 1000).toFixed(0)} ms: ` + top.map(([l, n]) => `${l} ${Math.round((100 * n) / r.samples.length)}%`).join(', '));
  }
}

// Bytes allocated per function (self), and per function with what it called (total), the largest first.
function printAllocations(name, p) {
  const self = new Map();
  const total = new Map();
  const label = (f) => `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
  let all = 0;
  const walk = (n, above) => {
    const l = label(n.callFrame);
    let sum = n.selfSize;
    for (const c of n.children ?? []) sum += walk(c, above.concat(l));
    self.set(l, (self.get(l) ?? 0) + n.selfSize);
    if (!above.includes(l)) total.set(l, (total.get(l) ?? 0) + sum);
    all += n.selfSize;
    return sum;
  };
  walk(p.head, []);
  const m = (b) => `${(b / 1e6).toFixed(1)} MB`.padStart(9);
  console.log(`-- allocations in the ${name}: ${m(all)} sampled`);
  for (const [k, b] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`${m(b)} self   ${k}`);
  for (const [k, b] of [...total].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`${m(b)} total  ${k}`);
}

// Self bytes and counts per node type and constructor of a heap snapshot, the largest first.
function printHeap(h) {
  const f = h.snapshot.meta.node_fields;
  const types = h.snapshot.meta.node_types[0];
  const [ti, ni, si] = ['type', 'name', 'self_size'].map((x) => f.indexOf(x));
  const by = new Map();
  let all = 0;
  for (let i = 0; i < h.nodes.length; i += f.length) {
    const type = types[h.nodes[i + ti]];
    const key = type === 'object' || type === 'closure' || type === 'native' ? `${type} ${h.strings[h.nodes[i + ni]]}` : type;
    const e = by.get(key) ?? { bytes: 0, count: 0 };
    e.bytes += h.nodes[i + si];
    e.count++;
    by.set(key, e);
    all += h.nodes[i + si];
  }
  console.log(`-- heap once listed: ${(all / 1e6).toFixed(1)} MB`);
  for (const [k, e] of [...by].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, 25))
    console.log(`${(e.bytes / 1e6).toFixed(1).padStart(8)} MB ${String(e.count).padStart(9)}  ${k.slice(0, 80)}`);
}

async function poll(evalFn, body, what, ms = 120000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await evalFn(body);
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what}`);
}

async function run(engine, evalFn, rss, profile = async (_name, fn) => fn(), trace = null, listedHook = null, gcs = null, schedPid = 0) {
  const traced = async (what, fn) => {
    if (!trace) return fn();
    const t = await trace(fn);
    tasks.push(taskLine(what, t));
    return t.result;
  };
  const tasks = [];
  await poll(evalFn, steps.openCluster, 'a cluster card');
  await poll(evalFn, steps.sidebarReady, 'the sidebar');
  if (pluginDir) {
    await evalFn(`await globalThis.tarnwickBridge.call('Plugins.LoadDevFolder', ${JSON.stringify(pluginDir)}); return true;`);
    await poll(evalFn, "return [...document.querySelectorAll('.side-item')].some((e) => e.textContent.trim() === 'Sample bench');", 'the plugin');
  }
  await new Promise((r) => setTimeout(r, 1000));
  await evalFn(probe);
  if (process.env.TW_CSS) await evalFn(`const s = document.createElement('style'); s.textContent = ${JSON.stringify(process.env.TW_CSS)}; document.head.append(s); return 1;`);
  if (process.env.TW_WHY) await evalFn(steps.why);
  // The process's memory through the listing too: its peak comes before the rows are whole.
  let rssListing = 0;
  const listingSampler = setInterval(() => (rssListing = Math.max(rssListing, rss())), 250);
  const listed = await traced('click on Pods → all listed', () =>
    profile('listing', async () => {
      await evalFn(steps.clickPods);
      return poll(evalFn, steps.listed, 'the pods listed', 600000);
    }),
  );
  await new Promise((r) => setTimeout(r, 1000));
  clearInterval(listingSampler);
  listed.rssPeak = rssListing;
  if (listedHook) await listedHook();
  const rssListed = rss();
  // TW_SETTLE=S: the page's memory every second for S seconds once listed, with nothing going on.
  if (process.env.TW_SETTLE) {
    const seen = [];
    for (let i = 0; i < Number(process.env.TW_SETTLE); i++) {
      await new Promise((r) => setTimeout(r, 1000));
      seen.push((rss() / 1048576).toFixed(0));
    }
    console.log(`memory once listed, a second apart: ${seen.join(' ')} MB`);
  }
  const typingSched = schedPid ? scheduler(schedPid) : null;
  const typed = await traced('typing the filter', () => profile('typing', () => evalFn(steps.typing)));
  typingSched?.stop();
  typed.sched = typingSched?.samples;
  if (filterOnly) {
    reportTyping(engine, listed, typed);
    console.log(`page process resident memory:         ${mb(rssListed)} listed, ${mb(listed.rssPeak)} at most from the click to a second after`);
    for (const l of tasks) console.log(`main-thread tasks, ${l}`);
    return;
  }
  await evalFn(steps.markChurn);
  // The process's memory through the events too: the figure at the end alone can fall just
  // before or after the engine gives memory back.
  const during = [];
  const t0 = Date.now();
  const sampler = setInterval(() => during.push([(Date.now() - t0) / 1000, rss()]), 500);
  const sched = schedPid ? scheduler(schedPid) : null;
  const churned = await traced('the events', () => profile('events', churn));
  sched?.stop();
  clearInterval(sampler);
  const churnRes = await evalFn(steps.churnDone);
  const quiet = await evalFn(steps.quiet);
  const sort = await profile('sorts', () => evalFn(steps.sort));
  const rssEnd = rss();
  report(engine, { listed, churn: churnRes, churned, quiet, sort, rssListed, rssEnd, during, gcs, sched: sched?.samples });
  reportTyping(engine, null, typed);
  for (const l of tasks) console.log(`main-thread tasks, ${l}`);
}

if (mode === 'window' || mode === 'both') {
  const gc = process.env.TW_GC ? collections() : null;
  const env = home(box, kubeconfig, 'window');
  if (gc) env.JSC_logGC = 'true';
  const w = await openWindow(driverPath, env, box, gc?.onLine);
  await run('real window (WebKitGTK under Xvfb)', w.evalFn, w.memory, undefined, null, null, gc?.gcs, process.env.TW_SCHED ? w.webPid() : 0);
  await w.close();
}

if (mode === 'chromium' || mode === 'both') {
  const url = await startHost(hostPath, home(box, kubeconfig, 'host'), box);
  const b = await browser({ width: 1600, height: 1000 });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  if (process.env.TW_PAGE_JS) {
    const js = readFileSync(process.env.TW_PAGE_JS);
    await page.route('**/assets/app.js', (r) => r.fulfill({ body: js, contentType: 'text/javascript' }));
  }
  await page.goto(url);
  const evalFn = (body) => page.evaluate(`(async () => { ${body} })()`);
  let profile;
  if (process.env.TW_PROFILE) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: Number(process.env.TW_PROFILE_US ?? 200) });
    profile = async (name, fn) => {
      await cdp.send('Profiler.start');
      const r = await fn();
      const { profile: p } = await cdp.send('Profiler.stop');
      printProfile(name, p);
      return r;
    };
  }
  if (process.env.TW_ALLOC) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    profile = async (name, fn) => {
      await cdp.send('HeapProfiler.startSampling', { samplingInterval: 4096, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true });
      const r = await fn();
      const { profile: p } = await cdp.send('HeapProfiler.stopSampling');
      printAllocations(name, p);
      return r;
    };
  }
  const trace = process.env.TW_TASKS ? await taskTracer(page) : null;
  let heap = null;
  if (process.env.TW_HEAP) {
    const cdp = await page.context().newCDPSession(page);
    heap = async () => {
      const chunks = [];
      const onChunk = (c) => chunks.push(c.chunk);
      cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
      await cdp.send('HeapProfiler.collectGarbage');
      await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
      cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
      printHeap(JSON.parse(chunks.join('')));
    };
  }
  await run('Chromium through the test host', evalFn, rendererMemory, profile, trace, heap);
  await b.close();
}
if (mode === 'floor') {
  const url = await startHost(hostPath, home(box, kubeconfig, 'host'), box);
  const b = await browser({ width: 1600, height: 1000 });
  const page = b.ctx.pages()[0] ?? (await b.ctx.newPage());
  await floor(page, url, { pods, rate, seconds, churn });
  await b.close();
}
process.exit(0);
