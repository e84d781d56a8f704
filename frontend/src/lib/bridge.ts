// The page's bridge to the back end: the one module that knows the transport.
//
// The rest of the page uses the service proxies, the event table and channels:
//
//   const clusters = await Clusters.list();
//   const s = channel<WatchEvent>((ev) => apply(ev));
//   Kube.watch(id, gvr, ns, s);      // a stream object goes last
//   s.close();                       // ends the back-end call
//   const off = Events['alerts:changed'].on((state) => keep(state));
//
// Transports:
// - the window: the shell's user script defines `window.tarnwickPort` with `post(text)`
//   (to the back end) and `listen(fn)` (fn gets each delivered batch as JSON text);
// - the test host: a WebSocket to the page's own 127.0.0.1 origin at /bridge, with the
//   token from the page address (?token=…).
// Both carry the same messages: the page sends {"t":"hello"} first (which ends every
// call of an earlier page), then {"t":"call",id,method,args} and {"t":"close",ch}; the
// back end sends arrays of {"t":"result"|"error"|"chan"|"event",…}.

import { eachItem, valueEnd } from './jsonText';

export const notInWindowText = 'This page is not running inside the Tarnwick window';

export type Handler<T> = (value: T) => void;

/**
 * Takes a channel's value as its JSON text, from `from` to `to` of `text`, where parsing it would
 * only make garbage; returns false, having taken nothing, when it cannot, and the value is parsed
 * for the channel's handler instead.
 */
export type TextHandler = (text: string, from: number, to: number) => boolean;

export interface Stream<T = unknown> {
  readonly id: number;
  readonly closed: boolean;
  // Ends the back-end call that streams into it.
  close(): void;
  // Only for typing: the values this stream receives.
  readonly __value?: T;
}

export interface Runtime {
  call(method: string, args: unknown[]): Promise<unknown>;
  channel<T>(handler: Handler<T>, text?: TextHandler): Stream<T>;
  on(event: string, handler: Handler<unknown>): () => void;
}

// A raw message port: text up, batches down.
export interface Port {
  post(text: string): void;
  listen(fn: (batch: string) => void): void;
  // Called by the runtime when the port is lost (test transport only).
  onLost?(fn: (why: string) => void): void;
}

type Msg =
  | { t: 'result'; id: number; result: unknown }
  | { t: 'error'; id: number; error: string }
  | { t: 'chan'; ch: number; v: unknown }
  | { t: 'event'; name: string; data: unknown };

/**
 * A call argument already written as JSON: it goes into the call's message as it is, so a long
 * value written a slice at a time is not written again in one piece.
 */
export class JSONText {
  constructor(readonly text: string) {}
}

const argText = (a: unknown) => JSON.stringify(a === undefined ? null : a) ?? 'null';

class PortStream<T> implements Stream<T> {
  closed = false;
  constructor(
    readonly id: number,
    readonly handler: Handler<T>,
    private readonly rt: PortRuntime,
    readonly text?: TextHandler,
  ) {}
  close() {
    if (this.closed) return;
    this.closed = true;
    this.rt.closeChannel(this.id);
  }
}

class PortRuntime implements Runtime {
  private nextCall = 1;
  private nextChannel = 1;
  private calls = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void; chans: number[] }>();
  private streams = new Map<number, PortStream<unknown>>();
  private listeners = new Map<string, Set<Handler<unknown>>>();
  private lost: string | null = null;

  constructor(private readonly port: Port) {
    port.listen((batch) => this.receive(batch));
    port.onLost?.((why) => this.fail(why));
    port.post(JSON.stringify({ t: 'hello' }));
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    if (this.lost !== null) return Promise.reject(new Error(this.lost));
    const id = this.nextCall++;
    const chans: number[] = [];
    let text: string;
    try {
      if (args.some((a) => a instanceof JSONText)) {
        const parts = args.map((a) => {
          if (a instanceof JSONText) return a.text;
          if (a instanceof PortStream) {
            chans.push(a.id);
            return `{"$channel":${a.id}}`;
          }
          return argText(a);
        });
        // Joined by adding, not join(): a long argument is then not copied once more here.
        text = `{"t":"call","id":${id},"method":${JSON.stringify(method)},"args":[${parts.reduce((a, b) => `${a},${b}`)}]}`;
      } else {
        text = JSON.stringify({
          t: 'call',
          id,
          method,
          args: args.map((a) => {
            if (a instanceof PortStream) {
              chans.push(a.id);
              return { $channel: a.id };
            }
            return a === undefined ? null : a;
          }),
        });
      }
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
    return new Promise((resolve, reject) => {
      this.calls.set(id, { resolve, reject, chans });
      try {
        this.port.post(text);
      } catch (e) {
        this.calls.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  channel<T>(handler: Handler<T>, text?: TextHandler): Stream<T> {
    const s = new PortStream<T>(this.nextChannel++, handler, this, text);
    this.streams.set(s.id, s as PortStream<unknown>);
    return s;
  }

  closeChannel(id: number) {
    if (!this.streams.delete(id)) return;
    if (this.lost === null) this.port.post(JSON.stringify({ t: 'close', ch: id }));
  }

  on(event: string, handler: Handler<unknown>): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const entry: Handler<unknown> = (d) => handler(d);
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  private receive(batch: string) {
    if (this.wantsText() && this.receiveText(batch)) return;
    let msgs: Msg[];
    try {
      msgs = JSON.parse(batch);
    } catch {
      console.error('bridge: a batch that is not JSON');
      return;
    }
    if (!Array.isArray(msgs)) msgs = [msgs as unknown as Msg];
    for (const m of msgs) this.dispatch(m);
  }

  private wantsText(): boolean {
    for (const s of this.streams.values()) if (s.text) return true;
    return false;
  }

  /**
   * A batch read message by message in its text, so that a channel that takes its values as text
   * gets them unparsed; every other message is parsed alone. False, having dispatched nothing,
   * when the batch is no list of JSON values.
   */
  private receiveText(batch: string): boolean {
    const spans: number[] = [];
    try {
      const whole = eachItem(batch, 0, batch.length, (t, i) => {
        const end = valueEnd(t, i);
        if (end >= 0) spans.push(i, end);
        return end;
      });
      if (!whole) return false;
    } catch {
      // Nested too deep to scan: parsed whole instead.
      return false;
    }
    for (let k = 0; k < spans.length; k += 2) {
      const from = spans[k];
      const to = spans[k + 1];
      const v = chanValue(batch, from, to);
      const s = v ? this.streams.get(v.ch) : undefined;
      if (!v || !s?.text) {
        let m: Msg;
        try {
          m = JSON.parse(batch.slice(from, to)) as Msg;
        } catch {
          console.error('bridge: a message that is not JSON');
          continue;
        }
        this.dispatch(m);
        continue;
      }
      guard(() => {
        if (!s.text!(batch, v.from, v.to)) s.handler(JSON.parse(batch.slice(v.from, v.to)));
      });
    }
    return true;
  }

  private dispatch(m: Msg) {
    switch (m.t) {
      case 'chan': {
        const s = this.streams.get(m.ch);
        if (s && !s.closed) guard(() => s.handler(m.v));
        break;
      }
      case 'result':
      case 'error': {
        const c = this.calls.get(m.id);
        if (!c) break;
        this.calls.delete(m.id);
        // The call is over: its channels get nothing more.
        for (const ch of c.chans) this.streams.delete(ch);
        if (m.t === 'result') c.resolve(m.result);
        else c.reject(new Error(m.error));
        break;
      }
      case 'event': {
        const set = this.listeners.get(m.name);
        if (set) for (const h of [...set]) guard(() => h(m.data));
        break;
      }
    }
  }

  private fail(why: string) {
    if (this.lost !== null) return;
    this.lost = why;
    const calls = [...this.calls.values()];
    this.calls.clear();
    this.streams.clear();
    for (const c of calls) c.reject(new Error(why));
  }
}

const chanHead = '{"t":"chan","ch":';

/** Where the value of a channel message written as the back end writes it ({"t":"chan","ch":N,
 * "v":…}) lies in its text, with the channel; null for any other message. */
function chanValue(t: string, from: number, to: number): { ch: number; from: number; to: number } | null {
  if (!t.startsWith(chanHead, from)) return null;
  let i = from + chanHead.length;
  let ch = 0;
  const digits = i;
  for (let c = t.charCodeAt(i); c >= 48 && c <= 57; c = t.charCodeAt(++i)) ch = ch * 10 + (c - 48);
  if (i === digits || !t.startsWith(',"v":', i) || t.charCodeAt(to - 1) !== 125) return null;
  return { ch, from: i + 5, to: to - 1 };
}

function guard(fn: () => void) {
  try {
    fn();
  } catch (e) {
    console.error(e);
  }
}

// A runtime over any port (the window's, a WebSocket's, or a test's).
export function createRuntime(port: Port): Runtime {
  return new PortRuntime(port);
}

interface WindowPort {
  post(text: string): void;
  listen(fn: (batch: string) => void): void;
}

function windowPort(): Port | null {
  const p = (globalThis as { tarnwickPort?: WindowPort }).tarnwickPort;
  if (!p || typeof p.post !== 'function' || typeof p.listen !== 'function') return null;
  return { post: (t) => p.post(t), listen: (fn) => p.listen(fn) };
}

function socketPort(): Port | null {
  if (typeof location === 'undefined' || typeof WebSocket === 'undefined') return null;
  const token = new URLSearchParams(location.search).get('token');
  if (!token || location.protocol !== 'http:') return null;
  const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
  const queue: string[] = [];
  let lostFn: ((why: string) => void) | null = null;
  ws.onopen = () => {
    for (const t of queue.splice(0)) ws.send(t);
  };
  ws.onclose = () => lostFn?.('the connection to the back end was lost');
  return {
    post(text) {
      if (ws.readyState === WebSocket.OPEN) ws.send(text);
      else if (ws.readyState === WebSocket.CONNECTING) queue.push(text);
      else throw new Error('the connection to the back end was lost');
    },
    listen(fn) {
      ws.onmessage = (ev) => {
        if (typeof ev.data === 'string') fn(ev.data);
      };
    },
    onLost(fn) {
      lostFn = fn;
    },
  };
}

let current: Runtime | null | undefined;

// The page's runtime object, or null outside the window (and without a test host).
export function runtime(): Runtime | null {
  if (current === undefined) {
    const port = windowPort() ?? socketPort();
    current = port ? createRuntime(port) : null;
  }
  return current;
}

// Page units put a scripted runtime in place (null: as outside the window).
export function setRuntime(r: Runtime | null | undefined) {
  current = r;
}

function required(): Runtime {
  const r = runtime();
  if (!r) throw new Error(notInWindowText);
  return r;
}

export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  try {
    return required().call(method, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e : new Error(String(e)));
  }
}

export function channel<T = unknown>(handler: Handler<T>, text?: TextHandler): Stream<T> {
  return required().channel(handler, text);
}

// --- service proxies -------------------------------------------------------------------

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type AnyService = Record<string, (...args: any[]) => Promise<any>>;

// "list" → "Service.List", "getYAML" → "Service.GetYAML".
export function methodName(service: string, prop: string): string {
  return `${service}.${prop.charAt(0).toUpperCase()}${prop.slice(1)}`;
}

export function service<T extends object = AnyService>(name: string): T {
  const cache = new Map<string, (...args: unknown[]) => Promise<unknown>>();
  return new Proxy({} as T, {
    get(_t, prop) {
      // Not a thenable, not a method for symbols.
      if (typeof prop !== 'string' || prop === 'then' || prop === 'toJSON') return undefined;
      let fn = cache.get(prop);
      if (!fn) {
        const method = methodName(name, prop);
        fn = (...args: unknown[]) => call(method, ...args);
        cache.set(prop, fn);
      }
      return fn;
    },
  });
}

export const serviceNames = [
  'Clusters',
  'Kube',
  'Helm',
  'Runbooks',
  'Alerts',
  'Agents',
  'Assistant',
  'Stacks',
  'Plugins',
  'AppInfo',
] as const;

export const Clusters = service('Clusters');
export const Kube = service('Kube');
export const Helm = service('Helm');
export const Runbooks = service('Runbooks');
export const Alerts = service('Alerts');
export const Agents = service('Agents');
export const Assistant = service('Assistant');
export const Stacks = service('Stacks');
export const Plugins = service('Plugins');
export const AppInfo = service('AppInfo');

// --- events ---------------------------------------------------------------------------

export const eventNames = [
  'agents:approvals',
  'agents:activity',
  'alerts:changed',
  'open-object',
  'plugins:changed',
  'plugins:open',
  'snapshot:opened',
  'stacks:changed',
  'timeline:changed',
] as const;

export type EventName = (typeof eventNames)[number];

export interface EventEntry<T = unknown> {
  readonly name: EventName;
  on(handler: Handler<T>): () => void;
  once(handler: Handler<T>): () => void;
}

function eventEntry(name: EventName): EventEntry {
  return {
    name,
    on: (handler) => required().on(name, handler),
    once(handler) {
      let done = false;
      const off = required().on(name, (d) => {
        if (done) return;
        done = true;
        off();
        handler(d);
      });
      return () => {
        done = true;
        off();
      };
    },
  };
}

export const Events = Object.fromEntries(eventNames.map((n) => [n, eventEntry(n)])) as Record<
  EventName,
  EventEntry
>;

// --- error text -----------------------------------------------------------------------

// The text of a failure: an error's message, a text as it is, else JSON, else String().
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    const j = JSON.stringify(e);
    if (j !== undefined) return j;
  } catch {
    // fall through
  }
  return String(e);
}

// The browser and window tests drive the bridge through this handle.
(globalThis as { tarnwickBridge?: unknown }).tarnwickBridge = {
  call,
  channel,
  errorText,
  Events,
  eventNames,
  notInWindowText,
  hasRuntime: () => runtime() !== null,
};
