// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { COLUMN_GAP, ROW_PADDING, fitColumns, fitTracks, floorWidth } from './fit';

// The pod list in one namespace with usage columns and three row actions.
const pods = ['36px', 'minmax(220px, 2.2fr)', 'minmax(90px, 1fr)', 'minmax(90px, 1fr)', 'minmax(90px, 1fr)',
  'minmax(90px, 1fr)', 'minmax(90px, 1fr)', '92px', '96px', '72px', '98px'];
const mins = (t: string[]) => t.map((x) => Number(/(\d+)px/.exec(x)![1]));
const need = (t: string[]) => mins(t).reduce((a, b) => a + b, 0) + ROW_PADDING + COLUMN_GAP * (t.length - 1);

describe('fitTracks', () => {
  it('leaves tracks that fit, and a table not measured yet, as they are', () => {
    expect(fitTracks(pods, 1600)).toEqual(pods);
    expect(fitTracks(pods, 0)).toEqual(pods);
    expect(fitTracks(pods, need(pods))).toEqual(pods);
  });

  it.each([1032, 1100, need(pods) - 1])('in %d px the flexible minimums shrink so that every column fits', (w) => {
    const t = fitTracks(pods, w);
    expect(need(t)).toBeLessThanOrEqual(w);
    expect(need(t)).toBeGreaterThan(w - 8);
    // Fixed tracks and the flexible tracks' share stay.
    expect([t[0], t[7], t[8], t[9], t[10]]).toEqual(['36px', '92px', '96px', '72px', '98px']);
    expect(t[1]).toMatch(/^minmax\(\d+px, 2\.2fr\)$/);
    mins(t).slice(2, 7).forEach((m) => expect(m).toBeGreaterThanOrEqual(72));
  });

  it('never goes below the floors: a table too narrow for them keeps them and scrolls', () => {
    const t = fitTracks(pods, 400);
    expect(mins(t)).toEqual([36, 132, 72, 72, 72, 72, 72, 92, 96, 72, 98]);
  });

  it('a minimum already under the floor is kept, and other track forms pass through', () => {
    const t = fitTracks(['minmax(40px, 1fr)', 'auto', 'minmax(400px, 1fr)'], 300);
    expect(t[0]).toBe('minmax(40px, 1fr)');
    expect(t[1]).toBe('auto');
    expect(t[2]).toBe('minmax(240px, 1fr)');
  });
});

describe('fitColumns', () => {
  const c = (id: string, width = 'minmax(90px, 1fr)') => ({ id, width });
  // All namespaces, usage columns, the selection box and three row actions.
  const cols = [c('name', 'minmax(220px, 2.2fr)'), c('namespace', 'minmax(120px, 1fr)'), c('ready'), c('status'),
    c('restarts'), c('usage-cpu', '92px'), c('usage-memory', '96px'), c('age', '72px')];
  const fit = (w: number) => fitColumns(cols, w, ['36px'], ['98px']);
  const ids = (w: number) => fit(w).columns.map((x) => x.id);
  const width = (w: number) => { const f = fit(w); return floorWidth(['36px', ...f.columns.map((x) => x.width), ...(f.after ? ['98px'] : [])]); };

  it('keeps every column while the floors fit, and all of them before the table is measured', () => {
    expect(fit(0)).toEqual({ columns: cols, after: true });
    expect(fit(floorWidth(['36px', ...cols.map((x) => x.width), '98px']))).toEqual({ columns: cols, after: true });
  });

  it.each([
    [750, true, ['name', 'namespace', 'ready', 'status', 'restarts', 'age']],
    [660, true, ['name', 'namespace', 'ready', 'status', 'age']],
    [600, true, ['name', 'namespace', 'ready', 'status']],
    // Beside the details panel at the window's default size.
    [460, false, ['name', 'namespace', 'ready', 'status']],
    [401, false, ['name', 'ready', 'status']],
    [200, false, ['name', 'ready', 'status']],
  ])('in %d px: columns from the right, Age last, then the row actions, then the namespace', (w, after, want) => {
    expect(ids(w)).toEqual(want);
    expect(fit(w).after).toBe(after);
    if (w >= 401) expect(width(w)).toBeLessThanOrEqual(w);
  });

  it('without a namespace column the two after the name stay, and a table without actions says they stay', () => {
    const f = fitColumns([c('name'), c('ready'), c('status'), c('node')], 100);
    expect(f.columns.map((x) => x.id)).toEqual(['name', 'ready', 'status']);
    expect(f.after).toBe(true);
  });
});
