// @vitest-environment node
import { col, nameColumn } from './columns';
import { memo, ownedMemo } from './memo';
import { filterRows, sortRows } from './table';
import type { KObj } from './types';

test('a kept value is invisible to JSON, keys, for…in and spreads, and frozen objects keep theirs too', () => {
  const m = memo<string>('t');
  const o = { metadata: { name: 'a' } };
  m.set(o, 'x');
  expect(m.get(o)).toBe('x');
  expect(m.has(o)).toBe(true);
  expect(JSON.stringify(o)).toBe('{"metadata":{"name":"a"}}');
  expect(Object.keys(o)).toEqual(['metadata']);
  const seen: string[] = [];
  for (const k in o) seen.push(k);
  expect(seen).toEqual(['metadata']);
  const copy = { ...o };
  expect(m.get(copy)).toBeUndefined();
  m.set(o, 'y');
  expect(m.get(o)).toBe('y');

  const frozen = Object.freeze({ metadata: { name: 'f' } });
  expect(m.has(frozen)).toBe(false);
  m.set(frozen, 'z');
  expect(m.get(frozen)).toBe('z');
  expect(m.has(frozen)).toBe(true);
});

test('an owned value holds only for its owner; the next owner takes the place', () => {
  const m = ownedMemo<number>('t');
  const o = {};
  const a = {};
  const b = {};
  m.set(o, a, 1);
  expect(m.get(o, a)).toBe(1);
  expect(m.get(o, b)).toBeUndefined();
  m.set(o, b, 2);
  expect(m.get(o, b)).toBe(2);
  expect(m.get(o, a)).toBeUndefined();
  // However many owners come and go, and however many owned memos, one hidden key per object.
  const other = ownedMemo<number>('u');
  for (let i = 0; i < 10; i++) {
    m.set(o, {}, i);
    other.set(o, {}, i);
  }
  expect(Object.getOwnPropertySymbols(o)).toHaveLength(1);
});

test('a column made anew with other figures sorts and filters by its own values, not the last ones kept', () => {
  const pods: KObj[] = ['a', 'b', 'c'].map((name) => ({ metadata: { name, namespace: 'n', uid: name } }));
  const cpuA: Record<string, number> = { a: 3, b: 2, c: 1 };
  const cpuB: Record<string, number> = { a: 1, b: 2, c: 3 };
  const before = col('cpu', 'CPU', (o) => cpuA[o.metadata.name]);
  const after = col('cpu', 'CPU', (o) => cpuB[o.metadata.name]);
  const names = (l: readonly KObj[]) => l.map((o) => o.metadata.name);
  expect(names(sortRows(pods, [nameColumn, before], { column: 'cpu', desc: false }))).toEqual(['c', 'b', 'a']);
  expect(names(sortRows(pods, [nameColumn, after], { column: 'cpu', desc: false }))).toEqual(['a', 'b', 'c']);
  const say = (t: Record<string, string>) => col('say', 'Say', (o) => t[o.metadata.name]);
  expect(names(filterRows(pods, [say({ a: 'red', b: 'blue', c: 'red' })], 'red'))).toEqual(['a', 'c']);
  expect(names(filterRows(pods, [say({ a: 'blue', b: 'red', c: 'blue' })], 'red'))).toEqual(['b']);
  expect(JSON.parse(JSON.stringify(pods))).toEqual(['a', 'b', 'c'].map((name) => ({ metadata: { name, namespace: 'n', uid: name } })));
});
