// @vitest-environment node
import { itemScore, rank, score, type PaletteItem } from './palette';

test.each([
  ['Pods', '', 0],
  ['Pods', 'po', 1000 + 200 - 0.4],
  ['Deployments', 'ploy', 1000 - 4 - 1.1],
  ['Pods', 'pd', 500 - 5 * 1 - 0.4],
  ['Pods', 'px', -1],
  ['Persistent Volumes', 'pv', 500 - 5 * 10 - 1.8],
])('score(%s, %s)', (text, q, want) => {
  expect(score(text, q)).toBeCloseTo(want, 6);
});

const item = (group: string, label: string, words = '', hint = ''): PaletteItem => ({ id: `${group}:${label}`, group, label, words, hint, run: () => {} });
const search = item('Search', 'Search every cluster…');

test('a substring beats a subsequence; a cluster gets 50 more than a Go to with the same text', () => {
  const r = rank([item('Go to', 'Pods'), item('Objects', 'upd-1'), item('Go to', 'pd'), item('Clusters', 'pd')], 'pd', search);
  expect(r.map((x) => x.id)).toEqual(['Clusters:pd', 'Go to:pd', 'Objects:upd-1', 'Go to:Pods', 'Search:Search every cluster…']);
});

test('words count, 100 less, and a missing match drops the item', () => {
  const a = item('App', 'Plugins…', 'plugin extension addon install');
  expect(itemScore(a, 'addon')).toBeCloseTo(1000 - 2 * 26 - 0.1 * 'plugins… plugin extension addon install '.length - 100, 6);
  expect(rank([a, item('App', 'Other')], 'zzz', search)).toEqual([search]);
});

test('empty query: quiet groups left out, cut to 60, search last', () => {
  const many = Array.from({ length: 70 }, (_, i) => item('Go to', `k${i}`));
  const r = rank([item('Objects', 'o'), item('Namespaces', 'n'), item('Appearance', 'a'), item('App', 'p'), ...many], '  ', search);
  expect(r).toHaveLength(61);
  expect(r[0].label).toBe('k0');
  expect(r[60]).toBe(search);
});

test('equal scores keep build order', () => {
  const r = rank([item('Objects', 'web'), item('Objects', 'web'), item('Namespaces', 'web')], 'web', search);
  expect(r.map((x) => x.group)).toEqual(['Objects', 'Objects', 'Namespaces', 'Search']);
});
