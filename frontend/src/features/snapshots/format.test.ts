import { describe, expect, it } from 'vitest';
import { binarySize, compareSummary, compareWidth, diffTargets, savedLine, toggle } from './format';

describe('snapshot texts', () => {
  it('writes sizes in binary units', () => {
    const cases: [number, string][] = [
      [0, '0'], [512, '512B'], [1023, '1023B'], [1024, '1.0Ki'], [389_120, '380Ki'], [1_258_291, '1.2Mi'],
      [2_500_000, '2.4Mi'], [150 * 1024 * 1024, '150Mi'], [3 * 1024 ** 4, '3.0Ti'],
    ];
    for (const [n, want] of cases) expect(binarySize(n)).toBe(want);
  });
  it('says what was saved', () => {
    expect(savedLine({ path: '/x', objects: 52, logs: 0, bytes: 389_120, skipped: null })).toBe('Saved 52 objects, 380Ki.');
    expect(savedLine({ path: '/x', objects: 52, logs: 4, bytes: 1_258_291, skipped: null }))
      .toBe('Saved 52 objects and the logs of 4 containers, 1.2Mi.');
  });
});

describe('compare texts', () => {
  const col = (found: boolean) => ({ cluster: 'c', clusterName: 'c', found });
  it('offers the YAML diff past the first found column only', () => {
    expect([...diffTargets([col(false), col(true), col(true)])]).toEqual([2]);
    expect([...diffTargets([col(true), col(false)])]).toEqual([]);
  });
  it('counts differing fields', () => {
    const s = compareSummary({ columns: [col(true)], rows: [{ field: 'a', values: ['1'], differs: false }] });
    expect(s).toEqual({ found: 1, total: 1, differ: 0, noun: 'fields' });
    expect(compareSummary({ columns: [], rows: [{ field: 'a', values: [], differs: true }] }).noun).toBe('field');
  });
  it('grows with the selection and toggles chips', () => {
    expect(compareWidth(1)).toBe(580);
    expect(compareWidth(5)).toBe(1200);
    expect(toggle(['a', 'b'], 'a')).toEqual(['b']);
    expect(toggle(['b'], 'a')).toEqual(['b', 'a']);
  });
});
