import { describe, expect, it } from 'vitest';
import { filterChanges, kindsOf, noFilters, recorded, sinceFor, tagText, tagTone, toggleLabel, type Change } from './history';

const c = (p: Partial<Change>): Change => ({ id: '1', time: '', cluster: 'x', kind: 'Deployment', namespace: 'shop', name: 'web', type: 'updated', summary: [], ...p });

describe('history', () => {
  it('writes the window start in UTC without fractions', () => {
    expect(sinceFor(3600_000, Date.parse('2026-12-15T12:00:00.789Z'))).toBe('2026-12-15T11:00:00Z');
  });
  it('filters by kind, problems, edits and text', () => {
    const list = [
      c({ id: 'a', summary: ['image web: nginx:1 → nginx:2'] }),
      c({ id: 'b', type: 'status', warning: true, kind: 'Pod' }),
      c({ id: 'c', type: 'updated', warning: true, actor: 'kubectl-edit' }),
      c({ id: 'd', type: 'event', warning: true }),
    ];
    const ids = (f: Partial<typeof noFilters>) => filterChanges(list, { ...noFilters, ...f }).map((x) => x.id);
    expect(ids({ text: 'NGINX' })).toEqual(['a']);
    expect(ids({ text: 'kubectl' })).toEqual(['c']);
    expect(ids({ problems: true, edits: true })).toEqual(['c']);
    expect(ids({ kind: 'Pod' })).toEqual(['b']);
    expect(kindsOf(list)).toEqual(['Deployment', 'Pod']);
  });
  it('words tags and toggles', () => {
    expect(tagText(c({ type: 'event' }))).toBe('warning');
    expect(tagTone(c({ type: 'deleted' }))).toBe('bad');
    expect(tagTone(c({ type: 'deleted', warning: true }))).toBe('warn');
    expect(toggleLabel(c({ type: 'deleted', offline: true }))).toBe('Spec before');
    expect(toggleLabel(c({ type: 'created' }))).toBe('Spec');
  });
  it('knows what is recorded', () => {
    expect(recorded([{ cluster: 'x', namespace: '' }], 'x', 'shop')).toBe(true);
    expect(recorded([{ cluster: 'x', namespace: 'web' }], 'x', 'shop')).toBe(false);
  });
});
