import { describe, expect, it } from 'vitest';
import { mapData, readKinds } from './useMapLists';

describe('map lists', () => {
  it('asks for gateway kinds only when the cluster serves them, config kinds only when on', () => {
    const none = readKinds([], true);
    expect(none.has('Gateway') || none.has('HTTPRoute')).toBe(false);
    expect(none.has('Secret')).toBe(true);
    const gw = readKinds([{ group: 'gateway.networking.k8s.io', resource: 'gateways' }], false);
    expect(gw.has('Gateway')).toBe(true);
    expect(gw.has('HTTPRoute')).toBe(false);
    expect([...gw].some((k) => ['ConfigMap', 'Secret', 'PersistentVolumeClaim'].includes(k))).toBe(false);
  });

  it('drops failed kinds, prefers the Pod error and marks loading', () => {
    const d = mapData([
      ['Deployment', { items: [], loading: false, error: 'deployments forbidden' }],
      ['Pod', { items: [], loading: false, error: 'pods forbidden' }],
      ['Service', { items: [], loading: true }],
      ['Job', { items: [{}], loading: false, error: 'watch ended' }],
      ['Gateway', null],
    ]);
    expect(d.error).toBe('pods forbidden');
    expect(d.loading).toBe(true);
    expect(Object.keys(d.lists).sort()).toEqual(['Job', 'Service']);
    expect(mapData([['Deployment', { items: [], loading: false, error: 'x' }]]).error).toBe('x');
  });
});
