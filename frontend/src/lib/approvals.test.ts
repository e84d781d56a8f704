import { beforeEach, describe, expect, it, vi } from 'vitest';

const handlers: Record<string, (d: unknown) => void> = {};
let answer: () => Promise<unknown> = () => Promise.resolve([]);
vi.mock('./api', () => ({
  Agents: { pending: () => answer() },
  listen: (name: string, h: (d: unknown) => void) => {
    handlers[name] = h;
    return () => {};
  },
}));

const req = (id: string) => ({ id, client: 'c', cluster: 'x', clusterName: 'x', production: false, action: 'scale', kind: 'Deployment',
  namespace: 'n', name: 'w', summary: 's', created: '2026-01-10T11:00:00Z', expires: '2026-01-10T11:05:00Z' });

describe('the approvals store', () => {
  beforeEach(() => vi.resetModules());

  it('takes Pending, then every event; a second init does nothing', async () => {
    let calls = 0;
    answer = () => { calls++; return Promise.resolve([req('a')]); };
    const { initApprovals, useApprovals } = await import('./approvals');
    initApprovals();
    initApprovals();
    await vi.waitFor(() => expect(useApprovals.getState().pending.map((r) => r.id)).toEqual(['a']));
    expect(calls).toBe(1);
    handlers['agents:approvals']([req('a'), req('b')]);
    expect(useApprovals.getState().pending.map((r) => r.id)).toEqual(['a', 'b']);
    handlers['agents:approvals'](null);
    expect(useApprovals.getState().pending).toEqual([]);
  });

  it('an event is newer than a late answer of Pending; a failed Pending leaves the list', async () => {
    let resolve: (v: unknown) => void = () => {};
    answer = () => new Promise((r) => (resolve = r));
    const { initApprovals, useApprovals } = await import('./approvals');
    initApprovals();
    handlers['agents:approvals']([req('new')]);
    resolve([req('stale')]);
    await new Promise((r) => setTimeout(r, 0));
    expect(useApprovals.getState().pending.map((r) => r.id)).toEqual(['new']);
  });

  it('the same requests again keep the list as it was', async () => {
    answer = () => Promise.reject(new Error('not bound'));
    const { initApprovals, useApprovals } = await import('./approvals');
    initApprovals();
    await new Promise((r) => setTimeout(r, 0));
    expect(useApprovals.getState().pending).toEqual([]);
    handlers['agents:approvals']([req('a'), req('b')]);
    const first = useApprovals.getState().pending;
    handlers['agents:approvals']([req('a'), req('b')]);
    expect(useApprovals.getState().pending).toBe(first);
    handlers['agents:approvals']([req('b'), req('a')]);
    expect(useApprovals.getState().pending.map((r) => r.id)).toEqual(['b', 'a']);
  });
});
