// @vitest-environment node
import { groupOpen, readCollapsed, subgroupOpen, writeCollapsed } from './sidebarState';

const store = (v: string | null) => ({ getItem: () => v });

test.each([
  [null, { 'Access Control': true }],
  ['not json', { 'Access Control': true }],
  ['[1]', { 'Access Control': true }],
  ['{"Workloads":true}', { Workloads: true }],
])('read %s', (raw, want) => {
  expect(readCollapsed(store(raw))).toEqual(want);
});

test('group and subgroup defaults', () => {
  const c = { Workloads: true, 'crd:a.io': false, 'crd:b.io': true };
  expect([groupOpen(c, 'Workloads'), groupOpen(c, 'Network')]).toEqual([false, true]);
  expect([subgroupOpen(c, 'a.io'), subgroupOpen(c, 'b.io'), subgroupOpen(c, 'c.io')]).toEqual([true, false, false]);
});

test('a failing write is ignored', () => {
  expect(() => writeCollapsed({}, { setItem: () => { throw new Error('full'); } })).not.toThrow();
});
