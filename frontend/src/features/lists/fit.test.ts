// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { COLUMN_GAP, ROW_PADDING, fitTracks } from './fit';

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
