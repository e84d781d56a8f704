// JSC's collections in the real window, for the page benchmarks' TW_GC=1: the window's processes
// run with JSC_logGC=true, each line they write to stderr goes to onLine with the time it came
// (epoch ms), and printCollections tells which collections fell in a span and in each of its stalls.
//   const gc = collections(); env.JSC_logGC = 'true'; … openWindow(…, gc.onLine) …
//   printCollections({ origin, from, to, explain }, gc.gcs, 'the events')
// with from/to the span in ms after origin (epoch ms) and explain its stalls as [s after from, ms].

// A cycle starts at "START", each line gives the pause it ended with (p=…ms), and "END" closes
// the cycle; times are when the lines came.
export function collections() {
  const gcs = [];
  const open = new Map();
  const onLine = (l, t) => {
    const m = /^\[GC<(\w+)>: (.*)$/.exec(l);
    if (!m) return;
    const [, vm, rest] = m;
    if (rest.startsWith('START')) {
      const kind = /=> (\w+)Collection/.exec(rest)?.[1] ?? '?';
      const size = /START \w+ (\d+)kb/.exec(rest)?.[1];
      open.set(vm, { vm, kind, t0: t, t1: t, pauses: [], cycle: 0, heapMB: size ? Number(size) / 1024 : 0 });
    }
    const g = open.get(vm);
    if (!g) return;
    for (const p of rest.matchAll(/p=([\d.]+)ms/g)) g.pauses.push(Number(p[1]));
    g.t1 = t;
    const c = /cycle ([\d.]+)ms END/.exec(rest);
    if (c) {
      g.cycle = Number(c[1]);
      const after = /=> (\d+)kb, p=/.exec(rest)?.[1];
      g.afterMB = after ? Number(after) / 1024 : 0;
      gcs.push(g);
      open.delete(vm);
    }
    const f = /^finalize ([\d.]+)ms/.exec(rest);
    if (f && gcs.length) gcs[gcs.length - 1].finalize = Number(f[1]);
  };
  return { gcs, onLine };
}

// The collections that overlap a stall at epoch ms t lasting ms (5 ms of slack each side: the
// log lines come a little after the work).
export function collectionsIn(gcs, t, ms) {
  return gcs.filter((g) => g.t1 + 5 >= t && g.t0 <= t + ms + 5);
}

// With `rate` (events a second), also what survives the Eden collections per event, and every
// full collection of the run; with `every`, every collection of the span in one line.
export function printCollections(span, gcs, what = 'the events', { rate = 0, every = false } = {}) {
  const from = span.origin + span.from, to = span.origin + span.to;
  const inSpan = gcs.filter((g) => g.t1 >= from && g.t0 <= to);
  const f = (x) => x.toFixed(1);
  const line = (g) => `${g.kind} of ${g.heapMB.toFixed(0)} MB at ${f((g.t0 - from) / 1000)} s: pauses ${g.pauses.map((p) => p.toFixed(1)).join('+')} ms, cycle ${f(g.cycle)} ms${g.finalize ? `, finalize ${f(g.finalize)} ms` : ''}`;
  const by = {};
  for (const g of inSpan) {
    const e = (by[g.kind] ??= { n: 0, pause: 0, cycle: 0 });
    e.n++;
    e.pause = Math.max(e.pause, ...g.pauses);
    e.cycle = Math.max(e.cycle, g.cycle);
  }
  console.log(`JSC collections in ${what}: ${Object.entries(by).map(([k, e]) => `${k} ${e.n}× (longest pause ${f(e.pause)} ms, longest cycle ${f(e.cycle)} ms)`).join('; ') || 'none logged'}`);
  for (const g of inSpan.filter((g) => g.cycle > 40 || Math.max(...g.pauses) > 20)) console.log(`  ${line(g)}`);
  if (rate) {
    // The heap after one Eden against the one before it (a full collection between two starts
    // over). Each event's survivors are old garbage once the object changes again, and only a
    // full collection frees those.
    let grown = 0, secs = 0;
    for (let i = 1; i < inSpan.length; i++) {
      const [a, b] = [inSpan[i - 1], inSpan[i]];
      if (b.kind !== 'Eden' || !a.afterMB || !b.afterMB) continue;
      grown += b.afterMB - a.afterMB;
      secs += (b.t1 - a.t1) / 1000;
    }
    if (secs > 0) console.log(`JSC heap after each Eden, growth in ${what}: ${f(grown / secs)} MB/s (${f((grown / secs / rate) * 1024)} KB per event, over ${f(secs)} s)`);
    // Every full collection of the run: what the next ones are scheduled from.
    const fulls = gcs.filter((g) => g.kind === 'Full');
    console.log(`JSC full collections in the run (s from the start of ${what}): ${fulls.map((g) => `${f((g.t0 - from) / 1000)} (${g.heapMB.toFixed(0)}→${g.afterMB.toFixed(0)} MB, ${f(g.cycle)} ms)`).join(', ') || 'none'}`);
  }
  for (const [t, d] of span.explain.map(([s, d]) => [from + s * 1000, d])) {
    const hit = collectionsIn(gcs, t, d);
    console.log(`  stall at ${f((t - from) / 1000)} s, ${d.toFixed(0)} ms: ${hit.length ? hit.map(line).join('; ') : 'no collection'}`);
  }
  if (every) console.log(`  every collection (at s: kind, heap MB, pauses ms, cycle ms): ${inSpan.map((g) => `${f((g.t0 - from) / 1000)}: ${g.kind} ${g.heapMB.toFixed(0)}, ${g.pauses.map((p) => p.toFixed(1)).join('+')}, ${g.cycle.toFixed(0)}`).join('; ') || 'none'}`);
}
