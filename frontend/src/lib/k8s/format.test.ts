// @vitest-environment node
import { formatAge, formatBytes, formatCores, parseQuantity } from './format';

const now = Date.parse('2026-01-10T12:00:00Z');
const ago = (s: number) => new Date(now - s * 1000).toISOString();

describe('formatAge', () => {
  test.each([
    [0, '0s'], [45, '45s'], [119, '119s'], [120, '2m'], [125, '2m5s'], [599, '9m59s'], [600, '10m'],
    [42 * 60, '42m'], [179 * 60 + 59, '179m'], [180 * 60, '3h'], [3 * 3600 + 20 * 60, '3h20m'],
    [8 * 3600, '8h'], [30 * 3600, '30h'], [47 * 3600 + 59 * 60, '47h'], [48 * 3600, '2d'],
    [5 * 86400 + 4 * 3600, '5d4h'], [9 * 86400, '9d'], [90 * 86400, '90d'], [729 * 86400, '729d'],
    [730 * 86400, '2y'], [800 * 86400, '2y'], [1100 * 86400, '3y'],
  ])('%i s ago shows %s', (s, want) => {
    expect(formatAge(ago(s), now)).toBe(want);
  });
  test('no time, bad time and future times', () => {
    expect(formatAge(undefined, now)).toBe('—');
    expect(formatAge('', now)).toBe('—');
    expect(formatAge('not a time', now)).toBe('—');
    expect(formatAge(ago(-50), now)).toBe('0s');
  });
});

describe('quantities', () => {
  test.each([
    ['', 0], ['1500m', 1.5], ['250m', 0.25], ['2Gi', 2 * 2 ** 30], ['1Ki', 1024], ['3', 3], [' 4 ', 4],
    ['1e3', 1000], ['1.5k', 1500], ['2K', 2000], ['1M', 1e6], ['2E', 2e18], ['1Ei', 2 ** 60],
    ['100n', 1e-7], ['5u', 5e-6], ['7Zz', 7], ['abc', 0], ['-2Mi', -2 * 2 ** 20], ['.5', 0.5], [12, 12],
  ])('%s reads as %d', (q, want) => {
    expect(parseQuantity(q)).toBeCloseTo(want as number, 12);
  });
  test.each([
    [0, '0'], [512, '512B'], [1024, '1.0Ki'], [2 * 2 ** 30, '2.0Gi'], [128974848, '123Mi'],
    [1536, '1.5Ki'], [100 * 1024, '100Ki'], [2 ** 50 * 2048, '2048Pi'],
  ])('%d bytes show %s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });
  test.each([
    [0, '0'], [0.25, '250m'], [1.5, '1.5'], [2.5, '2.5'], [2, '2'], [9.999, '10'], [10, '10'], [120, '120'], [4.25, '4.25'],
  ])('%d cores show %s', (n, want) => {
    expect(formatCores(n)).toBe(want);
  });
});
