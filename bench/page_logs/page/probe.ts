// Times the page's own tasks: every timer, message (React's scheduler) and animation-frame
// callback, by kind, with performance.now() around it. Loaded before React, so the scheduler's
// message port is already wrapped when it is made. The rest of a stall (style, layout outside
// a task, paint, collection) is what the engine does between these.

export interface Task {
  at: number; // ms since the run began
  ms: number;
  kind: string;
  // What the page held when the frame began (see probe.state).
  note?: string;
}

export const probe = {
  on: false,
  t0: 0,
  tasks: [] as Task[],
  firstLayouts: [] as Task[],
  // A short description of what the page shows, taken at each frame of the first second.
  state: null as (() => string) | null,
  // The batches' own work, which the generator marks itself.
  marks: new Map<string, number[]>(),
  mark(name: string, ms: number) {
    if (!this.on) return;
    let l = this.marks.get(name);
    if (!l) this.marks.set(name, (l = []));
    l.push(ms);
  },
};

function timed<A extends unknown[]>(kind: string, fn: (...a: A) => unknown) {
  return function (this: unknown, ...a: A) {
    if (!probe.on) return fn.apply(this, a);
    const s = performance.now();
    try {
      return fn.apply(this, a);
    } finally {
      const e = performance.now();
      if (e - s >= 1) probe.tasks.push({ at: s - probe.t0, ms: e - s, kind });
    }
  };
}

/** The timer of the generator, which marks its own work. */
export const setTimeoutOf = window.setTimeout.bind(window);
// The view's refresh is the 50 ms timer; the stall meter's is the 5 ms one.
const timerKind = (ms = 0) => (ms === 50 ? 'timer 50 ms (refresh)' : ms === 5 ? 'timer 5 ms (stall meter)' : 'timer, other');
window.setTimeout = ((fn: TimerHandler, ms?: number, ...rest: unknown[]) =>
  typeof fn === 'function' ? setTimeoutOf(timed(timerKind(ms), fn as (...a: unknown[]) => unknown), ms, ...rest) : setTimeoutOf(fn, ms, ...rest)) as typeof setTimeout;

// Layout forced inside a task shows up where the view reads a size.
for (const name of ['scrollHeight', 'clientHeight'] as const) {
  const d = Object.getOwnPropertyDescriptor(Element.prototype, name);
  if (!d?.get) continue;
  const get = d.get;
  Object.defineProperty(Element.prototype, name, {
    configurable: true,
    get() {
      if (!probe.on) return get.call(this);
      const s = performance.now();
      const v = get.call(this);
      const e = performance.now();
      probe.mark(`forced layout (${name})`, e - s);
      // Inside the page's tasks, so not counted among them; listed for the first second only.
      if (s - probe.t0 < 1000 && e - s >= 1) probe.firstLayouts.push({ at: s - probe.t0, ms: e - s, kind: `forced layout (${name})` });
      return v;
    },
  });
}

const rafOf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (fn) => rafOf(timed('animation frame', fn));

const port = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
if (port?.set && port.get) {
  const { get, set } = port;
  Object.defineProperty(MessagePort.prototype, 'onmessage', {
    configurable: true,
    get() {
      return get.call(this);
    },
    set(fn: ((e: MessageEvent) => unknown) | null) {
      set.call(this, fn ? timed('React render (message)', fn) : fn);
    },
  });
}

/**
 * The engine's rendering update (style, layout, paint) as seen from the page: from the start of
 * each frame's callbacks to the first task after it, less the page's own tasks in between.
 */
export function frames() {
  const ch = new MessageChannel();
  let at = 0;
  let before = 0;
  let note: string | undefined;
  ch.port1.addEventListener('message', () => {
    if (!probe.on) return;
    const own = probe.tasks.slice(before).reduce((a, t) => a + t.ms, 0);
    const ms = performance.now() - at - own;
    if (ms >= 1) probe.tasks.push({ at: at - probe.t0, ms, kind: 'rendering update (style, layout, paint)', note });
  });
  ch.port1.start();
  const frame = () => {
    if (!probe.on) return;
    at = performance.now();
    before = probe.tasks.length;
    note = probe.state && at - probe.t0 < 1000 ? probe.state() : undefined;
    ch.port2.postMessage(0);
    rafOf(frame);
  };
  rafOf(frame);
}

/** count, mean, longest and the 99th percentile of a list of durations. */
export function summary(ms: number[]) {
  const s = [...ms].sort((a, b) => a - b);
  const mean = s.reduce((a, b) => a + b, 0) / (s.length || 1);
  return { n: s.length, mean, p99: s[Math.min(s.length - 1, Math.floor(s.length * 0.99))] ?? 0, max: s[s.length - 1] ?? 0 };
}
