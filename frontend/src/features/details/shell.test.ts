// The Shell offer: the panel's tab, the object menu (whose first actions are the panel's header
// buttons) and the list's row action ask one rule, so they agree for every phase of a pod.
import { describe, expect, it } from 'vitest';
import { AccessHintCache } from '../../lib/k8s/access';
import { shellable } from '../../lib/k8s/status';
import type { Cluster } from '../../lib/records';
import { objectMenu } from '../lists/objectMenu';
import { detailTabs } from './panel';

const cluster = { id: 'c1', name: 'dev', readOnly: false, hidden: false } as unknown as Cluster;
const hints = new AccessHintCache({ can: async (_c, checks) => checks.map(() => true), now: () => 0 });
const pods = { group: '', version: 'v1', resource: 'pods' };
const pod = (phase?: string) => ({ metadata: { name: 'p', namespace: 'team-a' }, status: phase ? { phase } : {} });
const menuHasShell = (o: object, readOnly = false) =>
  objectMenu({ cluster: { ...cluster, readOnly }, clusters: [cluster], hints, openDetail: () => {}, openDialog: () => {} }, pods, 'Pod', o, true)
    .some((i) => i.label === 'Shell');
const tabHasShell = (o: object, readOnly = false) =>
  detailTabs({ kind: 'Pod', object: o, readOnly, canExec: true }).some((t) => t.id === 'terminal');

describe('the Shell offer', () => {
  it.each([
    ['Running', true],
    ['Pending', false],
    ['Succeeded', false],
    ['Failed', false],
    ['Unknown', false],
    [undefined, false],
  ])('a pod in phase %s: %s in the tab, the menu and the rule alike', (phase, want) => {
    const o = pod(phase);
    expect(shellable(o)).toBe(want);
    expect(tabHasShell(o)).toBe(want);
    expect(menuHasShell(o)).toBe(want);
  });

  it('a read-only cluster offers no shell even into a running pod', () => {
    expect(tabHasShell(pod('Running'), true)).toBe(false);
    expect(menuHasShell(pod('Running'), true)).toBe(false);
  });

  it('a pod not loaded yet keeps the tab, so a tab value of the shell is not lost while the list loads', () => {
    expect(detailTabs({ kind: 'Pod', readOnly: false, canExec: true }).some((t) => t.id === 'terminal')).toBe(true);
  });
});
