import { beforeEach, describe, expect, it } from 'vitest';
import { scriptedRuntime } from '../../lib/testing';
import { useApp } from '../../lib/store';
import { useNeighbours } from '../../lib/neighbours';
import { bellLook, emptyState, initAlerts, objectLine, openRequest, targetsLine, useAlerts, watchLook, type Alert } from './alerts';

const alert = (over: Partial<Alert> = {}): Alert => ({
  id: 'c1|Pod|shop|web|app|CrashLoopBackOff', cluster: 'c1', clusterName: 'prod', kind: 'Pod', namespace: 'shop',
  name: 'web', container: 'app', reason: 'CrashLoopBackOff', severity: 'critical', since: '2026-12-15T20:00:00Z', ...over,
});
const tick = () => new Promise((r) => setTimeout(r, 0));
const view = () => {
  const s = useApp.getState();
  return s.active ? s.views[s.active] : undefined;
};

describe('the bell and the switch', () => {
  it('looks by severity and count', () => {
    expect(bellLook(emptyState())).toMatchObject({ cls: '', tooltip: 'Watched namespaces are healthy', title: 'All healthy', paused: false });
    expect(bellLook({ ...emptyState(), alerts: [alert()] })).toMatchObject({ cls: 'bad', tooltip: '1 problems in watched namespaces', title: '1 problem' });
    const two = { ...emptyState(), alerts: [alert({ severity: 'warning' }), alert({ severity: 'warning' })], pausedUntil: 'x' };
    expect(bellLook(two)).toMatchObject({ cls: 'warn', title: '2 problems', paused: true });
  });
  it('writes object lines and targets', () => {
    expect(objectLine(alert())).toBe('pod/shop/web (app)');
    expect(objectLine(alert({ kind: 'Node', namespace: '', name: 'n1', container: undefined }))).toBe('node/n1');
    expect(targetsLine([{ cluster: 'c1', namespace: 'shop' }, { cluster: 'c2', namespace: '' }], (id) => (id === 'c1' ? 'prod' : undefined)))
      .toBe('prod/shop, ?');
  });
  it('names the subject of the watch switch', () => {
    expect(watchLook(true, 'shop')).toEqual({ label: 'Watching', tooltip: 'Stop watching namespace shop' });
    expect(watchLook(false, '').tooltip).toBe(
      'Watch the whole cluster: get a notification when pods crash, run out of memory or fail to pull images, rollouts get stuck or nodes go down');
    expect(watchLook(false, 'shop').tooltip.endsWith('rollouts get stuck')).toBe(true);
  });
});

describe('the store', () => {
  beforeEach(() => {
    useApp.setState({ clusters: [{ id: 'c1', name: 'prod' } as never], active: null, views: {} });
  });

  it('takes the state and the pending request once, then follows the events', async () => {
    const rt = scriptedRuntime({
      'Alerts.State': { ...emptyState(), targets: [{ cluster: 'c1', namespace: 'shop' }] },
      'Alerts.TakePendingOpen': { cluster: 'c1', kind: 'Pod', namespace: 'shop', name: 'web' },
      'Clusters.SetActive': null,
      'Clusters.Test': { ok: true },
    });
    initAlerts();
    initAlerts();
    await tick();
    await tick();
    expect(rt.named('Alerts.State')).toHaveLength(1);
    expect(useNeighbours.getState().targets).toEqual([{ cluster: 'c1', namespace: 'shop' }]);
    expect(useApp.getState().active).toBe('c1');
    expect(view()?.details.map((d) => d.name)).toEqual(['web']);

    rt.emit('alerts:changed', { ...emptyState(), alerts: [alert()] });
    expect(useAlerts.getState().state.alerts).toHaveLength(1);
    // A summary click only brings the cluster up; another object replaces the open one.
    rt.emit('open-object', { cluster: 'c1', kind: 'Deployment', namespace: 'shop', name: 'api' });
    await tick();
    expect(view()?.details.map((d) => d.name)).toEqual(['api']);
  });

  it('ignores unknown clusters and kinds', async () => {
    scriptedRuntime({ 'Clusters.SetActive': null, 'Clusters.Test': { ok: true }, 'Kube.Resources': [] });
    await openRequest({ cluster: 'nope', kind: 'Pod', namespace: 'a', name: 'b' });
    expect(useApp.getState().active).toBe(null);
    await openRequest({ cluster: 'c1', kind: '', namespace: '', name: '' });
    expect(useApp.getState().active).toBe('c1');
    expect(view()?.details).toEqual([]);
    await openRequest({ cluster: 'c1', kind: 'NoSuchKind', namespace: 'a', name: 'b' });
    expect(view()?.details).toEqual([]);
  });
});
