// The Logs tab of a workload fed by a generator in place of the bridge: `containers` containers
// writing `rate` lines a second each for `seconds` s. Records main-thread stalls (the gap
// between ticks of a 5 ms timer chain, less the 5 ms; both engines), long tasks where the
// engine reports them, and the JS heap where it tells.
import { createRoot } from 'react-dom/client';
import '../../../frontend/src/styles.css';
import { setRuntime, type Handler, type Runtime, type Stream } from '../../../frontend/src/lib/bridge';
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
  rowsInDom: number;
  droppedNote: string;
}

declare global {
  interface Window {
    benchLogs: { start(containers: number, rate: number, seconds: number): number; result(): Result | null };
  }
}

const BATCH_MS = 50;
let result: Result | null = null;

function generator(containers: number, rate: number, seconds: number, onDone: (sent: number, batches: number) => void): Runtime {
  let ch = 0;
  return {
    call(method, args) {
      if (method !== 'Kube.WorkloadLogs') return Promise.reject(new Error(`${method} is not part of this bench`));
      const stream = args[args.length - 1] as Stream<unknown> & { handler: Handler<unknown> };
      return new Promise(() => {
        const t0 = performance.now();
        let sent = 0;
        let batches = 0;
        let n = 0;
        const perBatch = Math.round((containers * rate * BATCH_MS) / 1000);
        // Batches are written before the run, so that the run costs what the bridge costs: one
        // JSON.parse of each batch's text as it arrives.
        const texts: string[] = [];
        for (let b = 0; b < 8; b++) {
          const parts: string[] = [];
          const now = new Date(Date.now() + b * BATCH_MS).toISOString();
          for (let i = 0; i < perBatch; i++, n++) {
            const c = n % containers;
            parts.push(`{"pod":"web-7d9f8c-${c.toString(36).padStart(5, 'x')}","container":"app","time":"${now}","text":"level=${n % 50 === 0 ? 'error' : 'info'} msg=\\"handled request\\" method=GET path=/api/v1/items/${n} status=200 duration_ms=${n % 97}"}`);
          }
          texts.push(`[${parts.join(',')}]`);
        }
        const tick = () => {
          if (stream.closed) return;
          if (performance.now() - t0 >= seconds * 1000) {
            onDone(sent, batches);
            return;
          }
          stream.handler(JSON.parse(texts[batches % texts.length]));
          sent += perBatch;
          batches++;
          setTimeout(tick, BATCH_MS);
        };
        setTimeout(tick, BATCH_MS);
      });
    },
    channel<T>(handler: Handler<T>): Stream<T> {
      const s = { id: ++ch, closed: false, handler, close() { s.closed = true; } };
      return s;
    },
    on: () => () => {},
  };
}

window.benchLogs = {
  start(containers, rate, seconds) {
    result = null;
    const t0 = performance.now();
    const stalls: number[] = [];
    const steady: number[] = [];
    let ticking = true;
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      stalls.push(now - last - 5);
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
    const t = document.createElement('div');
    t.style.cssText = 'position:fixed;inset:0;z-index:99999;background:var(--bg, #fff);padding:12px;display:flex;flex-direction:column';
    document.body.appendChild(t);
    const done = (sent: number, batches: number) => {
      ticking = false;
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
          rowsInDom: t.querySelectorAll('.log-line').length,
          droppedNote: t.querySelector('.logs-dropped')?.textContent ?? '',
        };
      }, 200);
    };
    setRuntime(generator(containers, rate, seconds, done));
    const dep = {
      metadata: { name: 'web', namespace: 'bench' },
      spec: { selector: { matchLabels: { app: 'web' } }, template: { spec: { containers: [{ name: 'app' }] } } },
    };
    createRoot(t).render(
      <LogsTab cluster="bench" entry={{ gvr: { group: 'apps', version: 'v1', resource: 'deployments' }, kind: 'Deployment', namespace: 'bench', name: 'web' }} object={dep} />,
    );
    return 1;
  },
  result: () => result,
};
