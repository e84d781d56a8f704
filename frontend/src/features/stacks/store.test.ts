import { beforeEach, describe, expect, it } from 'vitest';
import { useApp } from '../../lib/store';
import { scriptedRuntime } from '../../lib/testing';
import { useToastStore } from '../../lib/toast';
import { initStacks, loadCatalog, resetStacks, takeJobs, useStacks } from './store';
import type { StackJob } from './types';

const job = (id: string, state: string, over: Partial<StackJob> = {}): StackJob => ({
  id, cluster: 'c1', namespace: 'logs', stack: 'loki', name: 'Loki', action: 'install', state, started: '', steps: [], ...over,
});
const toasts = () => useToastStore.getState().toasts.map((t) => [t.tone, t.title, t.detail]);
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('the stacks store', () => {
  beforeEach(() => {
    resetStacks();
    useToastStore.setState({ toasts: [] });
    useApp.setState({ dialog: null });
  });

  it('takes the event\'s list, raises the tick once per event and toasts each end', () => {
    takeJobs([job('3', 'running'), job('2', 'running', { action: 'uninstall' }), job('1', 'running', { namespace: 'b' })]);
    expect(useStacks.getState().installedTick).toBe(0);
    takeJobs([job('3', 'done'), job('2', 'done', { action: 'uninstall' }), job('1', 'failed', { namespace: 'b', error: 'no helm' })]);
    expect(useStacks.getState().installedTick).toBe(1);
    expect(toasts()).toEqual([
      ['ok', 'Loki installed in logs', undefined],
      ['ok', 'Loki removed from logs', undefined],
      ['bad', 'Loki failed in b', 'no helm'],
    ]);
    // A list with nothing newly ended changes nothing more.
    takeJobs([job('3', 'done'), job('2', 'done'), job('1', 'failed')]);
    expect(useStacks.getState().installedTick).toBe(1);
    expect(toasts().length).toBe(3);
  });

  it('gives no toast for a cancelled job, nor for the job its open dialog shows', () => {
    takeJobs([job('2', 'running'), job('1', 'running')]);
    useApp.setState({ dialog: { kind: 'stack', cluster: 'c1', stack: 'loki', job: '2' } });
    takeJobs([job('2', 'done'), job('1', 'cancelled')]);
    expect(toasts()).toEqual([]);
    expect(useStacks.getState().installedTick).toBe(1);
  });

  it('asks Jobs once at start and follows the event', async () => {
    const rt = scriptedRuntime({ 'Stacks.Jobs': [job('1', 'running')] });
    initStacks();
    initStacks();
    await tick();
    expect(rt.named('Stacks.Jobs').length).toBe(1);
    expect(useStacks.getState().jobs.map((j) => j.state)).toEqual(['running']);
    rt.emit('stacks:changed', [job('1', 'done')]);
    expect(useStacks.getState().jobs.map((j) => j.state)).toEqual(['done']);
    expect(rt.named('Stacks.Jobs').length).toBe(1);
  });

  it('loads the catalogue once unless forced', async () => {
    const rt = scriptedRuntime({ 'Stacks.Catalog': { stacks: [{ id: 'a' }], errors: null, folder: '/d/stacks', helmInstalled: false } });
    await Promise.all([loadCatalog(), loadCatalog()]);
    await loadCatalog();
    expect(rt.named('Stacks.Catalog').length).toBe(1);
    expect(useStacks.getState().catalog).toMatchObject({ errors: [], folder: '/d/stacks', helmInstalled: false });
    await loadCatalog(true);
    expect(rt.named('Stacks.Catalog').length).toBe(2);
  });
});
