import { describe, expect, it } from 'vitest';
import type { Cluster } from '../../lib/records';
import { changeLine, firstTarget, passesFilter, promoteTargets, rollbackMessage, statusTone, type HelmRelease } from './helm';

const rel: HelmRelease = { name: 'web', namespace: 'shop', revision: 5, status: 'deployed', chart: 'webapp', chartVersion: '1.2.0', appVersion: '2', updated: '', description: '' };

describe('helm view logic', () => {
  it('filters on name, namespace, chart and status together', () => {
    expect(passesFilter(rel, 'SHOP WEBAPP')).toBe(true);
    expect(passesFilter(rel, 'web shop')).toBe(true);
    expect(passesFilter(rel, 'failed')).toBe(false);
    expect(passesFilter(rel, '')).toBe(true);
  });
  it('gives each status its tone', () => {
    expect(['deployed', 'failed', 'pending-upgrade', 'uninstalling', 'superseded'].map(statusTone)).toEqual(['ok', 'bad', 'info', 'warn', 'muted']);
  });
  it('announces the next revision and lists at most 12 removals', () => {
    const removed = Array.from({ length: 15 }, (_, i) => `ConfigMap shop/c${i}`);
    const m = rollbackMessage(5, 3, removed);
    expect(m.startsWith('Helm makes revision 6 from revision 3. These are the changes the cluster will get.\n\nHelm deletes what revision 3 does not have:\nConfigMap shop/c0\n')).toBe(true);
    expect(m.split('\n').filter((l) => l.startsWith('ConfigMap')).length).toBe(12);
    expect(m.endsWith('\nConfigMap shop/c11\n…and 3 more')).toBe(true);
    expect(rollbackMessage(2, 1, [])).toBe('Helm makes revision 3 from revision 1. These are the changes the cluster will get.');
  });
  it('picks promote targets and the first writable one', () => {
    const c = (id: string, more: Partial<Cluster> = {}) => ({ id, name: id, hidden: false, readOnly: false, sourceKind: 'default', ...more }) as Cluster;
    const list = [c('src'), c('ro', { readOnly: true }), c('hid', { hidden: true }), c('snap', { sourceKind: 'snapshot' }), c('ok')];
    const t = promoteTargets(list, 'src');
    expect(t.map((x) => x.id)).toEqual(['ro', 'ok']);
    expect(firstTarget(t)).toBe('ok');
    expect(firstTarget([c('ro', { readOnly: true })])).toBe('ro');
    expect(firstTarget([])).toBe('');
  });
  it('counts changes in words', () => {
    expect(changeLine(0, 'prod')).toBe('prod already has it as it is');
    expect(changeLine(1, 'prod')).toBe('1 object change in prod');
    expect(changeLine(3, 'prod')).toBe('3 objects change in prod');
  });
});
