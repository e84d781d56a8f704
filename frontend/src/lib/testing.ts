// A scripted runtime for page units: answers calls from a table and records them.
import { JSONText, setRuntime, type Handler, type Runtime, type Stream } from './bridge';

export type Answerer = (...args: unknown[]) => unknown;

export function scriptedRuntime(table: Record<string, Answerer | unknown>) {
  const calls: { method: string; args: unknown[] }[] = [];
  const listeners = new Map<string, Set<Handler<unknown>>>();
  let ch = 0;
  const rt: Runtime = {
    call(method, given) {
      // An argument written as JSON reaches the table as the value it writes, as on the wire.
      const args = given.map((a) => (a instanceof JSONText ? JSON.parse(a.text) : a));
      calls.push({ method, args });
      if (!(method in table)) return Promise.reject(new Error(`no answer for ${method}`));
      const a = table[method];
      try {
        return Promise.resolve(typeof a === 'function' ? (a as Answerer)(...args) : a);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    channel<T>(handler: Handler<T>): Stream<T> {
      const s = { id: ++ch, closed: false, handler, close() { s.closed = true; } };
      return s;
    },
    on(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set!.delete(handler);
    },
  };
  setRuntime(rt);
  const emit = (event: string, data: unknown) => listeners.get(event)?.forEach((h) => h(data));
  return { calls, emit, named: (m: string) => calls.filter((c) => c.method === m).map((c) => c.args) };
}
