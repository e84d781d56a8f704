import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  Clusters,
  Events,
  JSONText,
  Kube,
  channel,
  createRuntime,
  errorText,
  eventNames,
  methodName,
  notInWindowText,
  setRuntime,
  type Port,
} from './bridge';

// A port whose back end is scripted by the test.
function fakePort() {
  const sent: any[] = [];
  let deliver: (b: string) => void = () => {};
  const port: Port = {
    post: (t) => sent.push(JSON.parse(t)),
    listen: (fn) => (deliver = fn),
  };
  return { port, sent, push: (...msgs: unknown[]) => deliver(JSON.stringify(msgs)), deliver: (b: string) => deliver(b) };
}

afterEach(() => setRuntime(undefined));

describe('bridge', () => {
  it('without a runtime every operation fails with the window text', async () => {
    setRuntime(null);
    await expect(Clusters.list()).rejects.toThrow(notInWindowText);
    expect(() => channel(() => {})).toThrow(notInWindowText);
    expect(() => Events['alerts:changed'].on(() => {})).toThrow(notInWindowText);
  });

  it('says hello first, then calls by "Service.Method" with the arguments in order', async () => {
    const f = fakePort();
    setRuntime(createRuntime(f.port));
    const p = Kube.getYAML('c1', { group: '', version: 'v1', resource: 'pods' }, 'ns', undefined);
    expect(f.sent[0]).toEqual({ t: 'hello' });
    expect(f.sent[1]).toEqual({
      t: 'call',
      id: 1,
      method: 'Kube.GetYAML',
      args: ['c1', { group: '', version: 'v1', resource: 'pods' }, 'ns', null],
    });
    f.push({ t: 'result', id: 1, result: [] });
    await expect(p).resolves.toEqual([]);
  });

  it('an argument written as JSON goes into the call as it is, beside the others and a channel', async () => {
    const f = fakePort();
    const raw: string[] = [];
    const post = f.port.post;
    f.port.post = (t) => {
      raw.push(t);
      post(t);
    };
    setRuntime(createRuntime(f.port));
    const s = channel(() => {});
    const p = Kube.save('c1', new JSONText('"[{\\"a\\":1}]"'), undefined, s, { n: 2 });
    expect(f.sent[1]).toEqual({ t: 'call', id: 1, method: 'Kube.Save', args: ['c1', '[{"a":1}]', null, { $channel: s.id }, { n: 2 }] });
    expect(raw[1]).toBe(JSON.stringify({ t: 'call', id: 1, method: 'Kube.Save', args: ['c1', '[{"a":1}]', null, { $channel: s.id }, { n: 2 }] }));
    f.push({ t: 'result', id: 1, result: null });
    await expect(p).resolves.toBeNull();
  });

  it('an error rejects with the back end text', async () => {
    const f = fakePort();
    setRuntime(createRuntime(f.port));
    const p = Clusters.remove('x');
    f.push({ t: 'error', id: 1, error: 'could not remove "x"' });
    await expect(p).rejects.toThrow('could not remove "x"');
    const e = await p.catch((x) => x);
    expect(errorText(e)).toBe('could not remove "x"');
  });

  it('streams values in order until the result, and close() tells the back end', async () => {
    const f = fakePort();
    setRuntime(createRuntime(f.port));
    const got: unknown[] = [];
    const s = channel((v) => got.push(v));
    const p = Kube.watch('c', {}, '', s);
    expect(f.sent[1].args[3]).toEqual({ $channel: s.id });
    f.push({ t: 'chan', ch: s.id, v: 1 }, { t: 'chan', ch: s.id, v: 2 });
    f.push({ t: 'chan', ch: s.id, v: 3 }, { t: 'result', id: 1, result: null });
    await p;
    expect(got).toEqual([1, 2, 3]);
    // After the result the stream hears nothing more.
    f.push({ t: 'chan', ch: s.id, v: 4 });
    expect(got).toEqual([1, 2, 3]);

    const s2 = channel(() => {});
    Kube.logs('c', s2);
    s2.close();
    s2.close();
    expect(f.sent.filter((m) => m.t === 'close')).toEqual([{ t: 'close', ch: s2.id }]);
    expect(s2.closed).toBe(true);
  });

  it('the event table has the nine events in order, with on and once', () => {
    expect(Object.keys(Events)).toEqual([...eventNames]);
    expect(eventNames).toEqual([
      'agents:approvals',
      'agents:activity',
      'alerts:changed',
      'open-object',
      'plugins:changed',
      'plugins:open',
      'snapshot:opened',
      'stacks:changed',
      'timeline:changed',
    ]);
    const f = fakePort();
    setRuntime(createRuntime(f.port));
    const on = vi.fn();
    const once = vi.fn();
    const off = Events['plugins:open'].on(on);
    Events['plugins:open'].once(once);
    f.push({ t: 'event', name: 'plugins:open', data: { install: 'a' } });
    f.push({ t: 'event', name: 'plugins:open', data: {} }, { t: 'event', name: 'alerts:changed', data: 1 });
    off();
    f.push({ t: 'event', name: 'plugins:open', data: { later: true } });
    expect(on.mock.calls).toEqual([[{ install: 'a' }], [{}]]);
    expect(once.mock.calls).toEqual([[{ install: 'a' }]]);
  });

  it('a throwing handler does not stop the others', () => {
    const f = fakePort();
    setRuntime(createRuntime(f.port));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const second = vi.fn();
    Events['open-object'].on(() => {
      throw new Error('boom');
    });
    Events['open-object'].on(second);
    f.push({ t: 'event', name: 'open-object', data: 1 });
    expect(second).toHaveBeenCalledWith(1);
    err.mockRestore();
  });

  it('method names: lower-case first letter to the bound name', () => {
    expect(methodName('Clusters', 'list')).toBe('Clusters.List');
    expect(methodName('Kube', 'getYAML')).toBe('Kube.GetYAML');
    expect(methodName('AppInfo', 'checkForUpdates')).toBe('AppInfo.CheckForUpdates');
    // Proxies are not thenables.
    expect((Clusters as any).then).toBeUndefined();
  });

  it('errorText: message, text, JSON, else the plain form', () => {
    expect(errorText(new Error('m'))).toBe('m');
    expect(errorText('plain')).toBe('plain');
    expect(errorText({ a: 1 })).toBe('{"a":1}');
    const cyclic: any = {};
    cyclic.self = cyclic;
    expect(errorText(cyclic)).toBe('[object Object]');
    expect(errorText(undefined)).toBe('undefined');
  });

  it('a call that cannot be encoded rejects instead of throwing', async () => {
    const f = fakePort();
    setRuntime(createRuntime(f.port));
    const big = { n: 10n };
    await expect(Clusters.update('x', big)).rejects.toThrow();
  });
});

describe('channels that take their values as text', () => {
  // A runtime, a channel that takes text (1) and one that does not (2), and what each got, in order.
  function open(takes = true) {
    const f = fakePort();
    setRuntime(createRuntime(f.port));
    const got: unknown[] = [];
    const a = channel<unknown>((v) => got.push(['a parsed', v]), (t, from, to) => (got.push(['a text', t.slice(from, to)]), takes));
    const b = channel<unknown>((v) => got.push(['b', v]));
    return { f, got, a, b };
  }

  it('get the value unparsed, in order with the other messages, which are parsed', async () => {
    const { f, got } = open();
    const p = Clusters.list();
    Events['alerts:changed'].on((d) => got.push(['event', d]));
    const v = [{ pod: 'p', text: 'a "quoted" line' }];
    f.push({ t: 'chan', ch: 1, v }, { t: 'chan', ch: 2, v: [1] }, { t: 'event', name: 'alerts:changed', data: { n: 1 } }, { t: 'result', id: 1, result: ['c'] }, { t: 'chan', ch: 1, v: [] });
    expect(got).toEqual([['a text', JSON.stringify(v)], ['b', [1]], ['event', { n: 1 }], ['a text', '[]']]);
    await expect(p).resolves.toEqual(['c']);
  });

  it('one that declines a value gets it parsed; a closed one gets nothing', () => {
    const { f, got, a } = open(false);
    f.push({ t: 'chan', ch: 1, v: [1, 'x'] });
    expect(got).toEqual([['a text', '[1,"x"]'], ['a parsed', [1, 'x']]]);
    a.close();
    f.push({ t: 'chan', ch: 1, v: [2] });
    expect(got.length).toBe(2);
  });

  it('a batch that is no JSON dispatches nothing and says so', () => {
    const { f, got } = open();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    f.deliver('[{"t":"chan","ch":1,"v":[1]},{"t":"chan","ch":2,"v":[');
    expect(got).toEqual([]);
    expect(err).toHaveBeenCalledWith('bridge: a batch that is not JSON');
    err.mockRestore();
  });
});
