// The Logs tab of a workload fed by a generator in place of the back end: `containers` containers
// writing `rate` lines a second each for `seconds` s. Records main-thread stalls (the gap
// between ticks of a 5 ms timer chain, less the 5 ms; both engines), long tasks where the
// engine reports them, and the JS heap where it tells; and, by the probe, the page's own tasks.
import { frames, probe, setTimeoutOf, summary, type Task } from './probe';
import { useLayoutEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import '../../../frontend/src/styles.css';
import { createRuntime, setRuntime, type Port, type Runtime } from '../../../frontend/src/lib/bridge';
import { LogsTab } from '../../../frontend/src/features/streams/LogsTab';

interface Result {
  linesSent: number;
  batches: number;
  seconds: number;
  maxStallMs: number;
  stallsOver50: number;
  // Past the first 2 s (mounting, the first layout and fonts): the steady stream.
  maxStallSteadyMs: number;
  stallsOver50Steady: number;
  longTasks: number | null;
  longestTaskMs: number | null;
  heap: { at: number; mb: number }[];
  // The stalls over 50 ms, when they began (s) and how long they were (ms).
  longStalls: { at: number; ms: number }[];
  // The page's own tasks by kind, mounting (the first 2 s) and steady, and the longest ones.
  tasks: { kind: string; phase: string; n: number; mean: number; p99: number; max: number }[];
  longestTasks: Task[];
  // The mount and the first lines: the page's tasks of 5 ms or more in the first second.
  firstTasks: Task[];
  marks: { name: string; n: number; mean: number; p99: number; max: number }[];
  mountMs: number;
  // When the run began, in ms since the epoch: to place the first tasks on another clock.
  t0Epoch: number;
  rowsInDom: number;
  droppedNote: string;
}

declare global {
  interface Window {
    benchLogs: {
      prepare(before?: Before): number;
      start(containers: number, rate: number, seconds: number, filter?: string, sink?: Sink): number;
      result(): Result | null;
    };
  }
}

const BATCH_MS = 50;
// Where the batches go: the Logs tab, or, for the floor under its figures, a page that drops each
// batch once parsed, or one that only keeps the newest 50,000 parsed lines in a plain ring.
// 'packed' drops them too, but each batch comes as one object whose lines are one text: the
// garbage of a batch in a few large strings rather than 1,000 objects of four strings each.
// 'parsed' is the tab with each batch parsed whole by the bridge, as before it read them as text.
type Sink = 'tab' | 'parsed' | 'drop' | 'keep' | 'packed';
// What the window has done before the tab mounts: nothing; a small scroller of the same kind,
// scrolled once and left on screen (as the list a tab is opened from); or a first Logs tab that
// became a scroller and was closed.
// 'tab:MS' leaves MS ms between closing the first tab and the run (1,000 by default).
type Before = 'none' | 'scroller' | 'tab' | `tab:${number}`;
let result: Result | null = null;

function generator(containers: number, rate: number, seconds: number, onDone: (sent: number, batches: number) => void, packed = false, parsedOnly = false): Runtime {
  let n = 0;
  const perBatch = Math.round((containers * rate * BATCH_MS) / 1000);
  // Batches are written before the run as the bytes the back end sends. Each one delivered is
  // made a new text from them, as the window's bridge makes one of what comes from the back end,
  // and goes through the page's own bridge.
  const values: Uint8Array[] = [];
  const encoder = new TextEncoder();
  for (let b = 0; b < 8; b++) {
    const parts: string[] = [];
    const now = new Date(Date.now() + b * BATCH_MS).toISOString();
    for (let i = 0; i < perBatch; i++, n++) {
      const c = n % containers;
      parts.push(`{"pod":"web-7d9f8c-${c.toString(36).padStart(5, 'x')}","container":"app","time":"${now}","text":"level=${n % 50 === 0 ? 'error' : 'info'} msg=\\"handled request\\" method=GET path=/api/v1/items/${n} status=200 duration_ms=${n % 97}"}`);
    }
    if (!packed) values.push(encoder.encode(`[${parts.join(',')}]`));
    else {
      const lines = parts.map((p) => JSON.parse(p) as { pod: string; text: string });
      values.push(encoder.encode(JSON.stringify({ pods: [...new Set(lines.map((l) => l.pod))], time: now, text: lines.map((l) => l.text).join('\n') })));
    }
  }
  const decoder = new TextDecoder();
  let deliver: (batch: string) => void = () => {};
  const port: Port = {
    listen: (fn) => (deliver = fn),
    post(text) {
      const m = JSON.parse(text) as { t: string; method?: string; args?: unknown[] };
      if (m.t !== 'call' || m.method !== 'Kube.WorkloadLogs') return;
      const ch = (m.args![m.args!.length - 1] as { $channel: number }).$channel;
      const head = encoder.encode(`[{"t":"chan","ch":${ch},"v":`);
      const tail = encoder.encode('}]');
      const batches = values.map((v) => {
        const all = new Uint8Array(head.length + v.length + tail.length);
        all.set(head);
        all.set(v, head.length);
        all.set(tail, head.length + v.length);
        return all;
      });
      const t0 = performance.now();
      let sent = 0;
      let count = 0;
      // The back end sends by its own clock: a page that falls behind gets the batches due
      // meanwhile one after another, each in its own task as messages would come.
      const tick = () => {
        if (performance.now() - t0 >= seconds * 1000) {
          onDone(sent, count);
          return;
        }
        const a = performance.now();
        const text = decoder.decode(batches[count % batches.length]);
        const b = performance.now();
        deliver(text);
        const e = performance.now();
        probe.mark('batch: the text made', b - a);
        probe.mark('batch: into the view', e - b);
        if (probe.on) probe.tasks.push({ at: a - probe.t0, ms: e - a, kind: 'batch (text, into the view)' });
        sent += perBatch;
        count++;
        setTimeoutOf(tick, Math.max(0, t0 + (count + 1) * BATCH_MS - performance.now()));
      };
      setTimeoutOf(tick, BATCH_MS);
    },
  };
  const rt = createRuntime(port);
  // 'parsed': the tab without the bridge's text channels, each batch parsed whole.
  return parsedOnly ? { call: rt.call.bind(rt), on: rt.on.bind(rt), channel: (h) => rt.channel(h) } : rt;
}

function byKind(tasks: Task[]) {
  const groups = new Map<string, number[]>();
  for (const t of tasks) {
    const k = `${t.kind}\u0000${t.at < 2000 ? 'mounting' : 'steady'}`;
    let l = groups.get(k);
    if (!l) groups.set(k, (l = []));
    l.push(t.ms);
  }
  return [...groups].map(([k, l]) => {
    const [kind, phase] = k.split('\u0000');
    return { kind, phase, ...summary(l) };
  });
}

// In the app React has run long before a Logs tab opens: warm it up on a small tree of its own
// (state, effects, a list) so the mount measured is the tab's, not React's first render.
function warmUp() {
  const Item = ({ n }: { n: number }) => <li className="warm">{`item ${n}`}</li>;
  const Warm = () => {
    const [n, setN] = useState(0);
    useLayoutEffect(() => {
      if (n < 20) setN(n + 1);
    }, [n]);
    return <ul>{Array.from({ length: 50 }, (_, i) => <Item key={i} n={i + n} />)}<input value={String(n)} onChange={() => {}} /><button type="button">b</button></ul>;
  };
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  flushSync(() => root.render(<Warm />));
  // The style sheet was just added: its rules are prepared at the first style pass, which in the
  // app happened long ago.
  void host.offsetHeight;
  root.unmount();
  host.remove();
}

function run(containers: number, rate: number, seconds: number, filter: string, sink: Sink, t: HTMLElement) {
  result = null;
  // eslint-disable-next-line prefer-const
  let done: (sent: number, batches: number) => void;
  const runtime = generator(containers, rate, seconds, (sent, batches) => done(sent, batches), sink === 'packed', sink === 'parsed');
  const t0 = performance.now();
  let mountMs = 0;
  const stalls: number[] = [];
  const steady: number[] = [];
  const longStalls: { at: number; ms: number }[] = [];
  probe.tasks = [];
  probe.firstLayouts = [];
  probe.marks = new Map();
  probe.t0 = t0;
  probe.on = true;
  frames();
  let ticking = true;
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    stalls.push(now - last - 5);
    if (now - last - 5 > 50) longStalls.push({ at: (last - t0) / 1000, ms: now - last - 5 });
    if (now - t0 > 2000) steady.push(now - last - 5);
    last = now;
    if (ticking) setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  let longTasks: number | null = null;
  let longest: number | null = null;
  let obs: PerformanceObserver | null = null;
  if (PerformanceObserver.supportedEntryTypes?.includes('longtask')) {
    longTasks = 0;
    longest = 0;
    obs = new PerformanceObserver((l) => {
      for (const e of l.getEntries()) {
        // The task that called start() is the bench's own setting up.
        if (e.startTime < t0) continue;
        longTasks! += 1;
        longest = Math.max(longest!, e.duration);
      }
    });
    obs.observe({ type: 'longtask', buffered: false });
  }
  const heap: { at: number; mb: number }[] = [];
  const mem = () => (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize;
  const sample = setInterval(() => {
    const m = mem();
    if (m !== undefined) heap.push({ at: (performance.now() - t0) / 1000, mb: m / 1e6 });
  }, 2500);
  probe.state = () => {
    const pre = t.querySelector('.logs-plain');
    const win = t.querySelector<HTMLElement>('.logs-window');
    const what = pre ? `plain ${pre.textContent?.length ?? 0} chars` : `${t.querySelectorAll('.log-line').length} rows`;
    return `${what}, ${t.querySelectorAll('.pod-chip').length} chips, ${win?.style.height ?? 'no window'}`;
  };
  done = (sent: number, batches: number) => {
    ticking = false;
    probe.on = false;
    clearInterval(sample);
    obs?.disconnect();
    setTimeout(() => {
      result = {
        linesSent: sent,
        batches,
        seconds: (performance.now() - t0) / 1000,
        maxStallMs: Math.max(0, ...stalls),
        stallsOver50: stalls.filter((s) => s > 50).length,
        maxStallSteadyMs: Math.max(0, ...steady),
        stallsOver50Steady: steady.filter((s) => s > 50).length,
        longTasks,
        longestTaskMs: longest,
        heap,
        longStalls,
        tasks: byKind(probe.tasks),
        longestTasks: [...probe.tasks].sort((x, y) => y.ms - x.ms).slice(0, 10),
        firstTasks: [...probe.tasks.filter((x) => x.at < 1000 && x.ms >= 5), ...probe.firstLayouts.filter((x) => x.ms >= 5)].sort((x, y) => x.at - y.at),
        marks: [...probe.marks].map(([name, l]) => ({ name, ...summary(l) })),
        mountMs,
        t0Epoch: performance.timeOrigin + t0,
        rowsInDom: t.querySelectorAll('.log-line').length,
        droppedNote: t.querySelector('.logs-dropped')?.textContent ?? '',
      };
    }, 200);
  };
  if (sink !== 'tab' && sink !== 'parsed') {
    const ring: unknown[] = new Array(50_000);
    let at = 0;
    const s = runtime.channel<unknown[]>(sink !== 'keep' ? () => {} : (batch) => {
      for (const l of batch) {
        ring[at] = l;
        at = (at + 1) % ring.length;
      }
    });
    void runtime.call('Kube.WorkloadLogs', [s]);
    return;
  }
  const { r, tab } = logsTab(runtime, t);
  root = r;
  const m0 = performance.now();
  const Mounted = () => {
    useLayoutEffect(() => {
      mountMs = performance.now() - m0;
    }, []);
    return null;
  };
  r.render(
    <>
      {tab}
      <Mounted />
    </>,
  );
  if (filter) {
    // Typed into the filter box once it is there, as a user would.
    const type = () => {
      const input = t.querySelector<HTMLInputElement>('.logs-filter');
      if (!input) return void setTimeoutOf(type, 20);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, filter);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    setTimeoutOf(type, 20);
  }
}

let surface: HTMLElement | null = null;
let root: ReturnType<typeof createRoot> | null = null;

function logsTab(runtime: Runtime, host: HTMLElement) {
  setRuntime(runtime);
  const dep = {
    metadata: { name: 'web', namespace: 'bench' },
    spec: { selector: { matchLabels: { app: 'web' } }, template: { spec: { containers: [{ name: 'app' }] } } },
  };
  const r = createRoot(host);
  return { r, tab: <LogsTab cluster="bench" entry={{ gvr: { group: 'apps', version: 'v1', resource: 'deployments' }, kind: 'Deployment', namespace: 'bench', name: 'web' }} object={dep} /> };
}

// A small box of the Logs body's kind (class, font, border) that overflows, scrolled once.
function smallScroller() {
  const box = document.createElement('div');
  box.className = 'logs-body bench-before';
  box.style.cssText = 'position:fixed;right:12px;bottom:12px;width:240px;height:120px;z-index:100000';
  box.textContent = Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n');
  document.body.appendChild(box);
  requestAnimationFrame(() => requestAnimationFrame(() => { box.scrollTop = 100; }));
}

window.benchLogs = {
  // Before the run, as the app is before a tab opens: the bench's own surface over the whole
  // window painted (in the app the panel a tab opens in is on screen already), React and the style
  // sheet warmed up.
  // Returns how long (ms) to leave the page before the run.
  prepare(before = 'none') {
    root?.unmount();
    root = null;
    surface?.remove();
    document.querySelectorAll('.bench-before').forEach((e) => e.remove());
    const t = (surface = document.createElement('div'));
    t.style.cssText = 'position:fixed;inset:0;z-index:99999;background:var(--bg, #fff);padding:12px;display:flex;flex-direction:column';
    document.body.appendChild(t);
    warmUp();
    if (before === 'scroller') smallScroller();
    if (before.startsWith('tab')) {
      // A first tab, fed for 1.5 s (it becomes a scroller and draws lines), then closed.
      const host = document.createElement('div');
      host.className = 'bench-before';
      host.style.cssText = t.style.cssText;
      document.body.appendChild(host);
      const { r, tab } = logsTab(generator(40, 500, 1.5, () => {}), host);
      r.render(tab);
      setTimeoutOf(() => { r.unmount(); host.remove(); }, 2000);
      return 2000 + (Number(before.split(':')[1]) || 1000);
    }
    return 1000;
  },
  start(containers, rate, seconds, filter = '', sink = 'tab') {
    result = null;
    if (!surface) window.benchLogs.prepare();
    const t = surface!;
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeoutOf(() => run(containers, rate, seconds, filter, sink, t), 0)));
    return 1;
  },
  result: () => result,
};
