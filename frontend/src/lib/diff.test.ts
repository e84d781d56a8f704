// @vitest-environment node
import { countChanges, diffHunks, lineDiff, prepareDiffSteps, type DiffLine } from './diff';

const short = (ls: DiffLine[]) => ls.map((l) => `${l.kind} ${l.a ?? '-'}/${l.b ?? '-'} ${l.text}`);

test.each([
  ['a\nb\nc\n', 'a\nx\nc', ['same 1/1 a', 'add -/2 x', 'del 2/- b', 'same 3/3 c']],
  ['', '', []],
  [undefined, 'x\n', ['add -/1 x']],
  ['x', undefined, ['del 1/- x']],
  ['a\na\n', 'a\n', ['same 1/1 a', 'del 2/- a']],
  ['a\nb\n', 'b\na\n', ['add -/1 b', 'same 1/2 a', 'del 2/- b']],
  ['\n\n', '\n', ['same 1/1 ', 'del 2/- ']],
  ['a\nb\nc', 'a\nc', ['same 1/1 a', 'del 2/- b', 'same 3/2 c']],
])('lineDiff %j → %j', (a, b, want) => {
  expect(short(lineDiff(a, b))).toEqual(want);
});

test('beyond 4,000,000 cells: all deletions, then all additions', () => {
  const a = Array.from({ length: 3000 }, (_, i) => `old ${i}`).join('\n');
  const b = Array.from({ length: 3000 }, (_, i) => `new ${i}`).join('\n');
  const d = lineDiff(a, b);
  expect(d).toHaveLength(6000);
  expect(d.slice(0, 3000).every((l, i) => l.kind === 'del' && l.a === i + 1)).toBe(true);
  expect(d.slice(3000).every((l, i) => l.kind === 'add' && l.b === i + 1)).toBe(true);
});

test('a small edit of a big text stays cheap (prefix and suffix cut first)', () => {
  const lines = Array.from({ length: 20000 }, (_, i) => `line ${i}`);
  const b = [...lines];
  b[10000] = 'changed';
  const d = lineDiff(lines.join('\n'), b.join('\n'));
  expect(countChanges(d)).toEqual({ add: 1, del: 1 });
  expect(d[d.length - 1]).toEqual({ kind: 'same', text: 'line 19999', a: 20000, b: 20000 });
});

test('hunks: one added line among 50 and 50', () => {
  const before = Array.from({ length: 100 }, (_, i) => `l${i}`);
  const after = [...before.slice(0, 50), 'new', ...before.slice(50)];
  const h = diffHunks(lineDiff(before.join('\n'), after.join('\n')));
  expect(h.map((x) => ('skipped' in x ? `skip ${x.skipped}` : `lines ${x.lines.length}`))).toEqual(['skip 47', 'lines 7', 'skip 47']);
});

test.each([
  [[], []],
  [['same'], ['skip 1']],
  [['add'], ['lines 1']],
  [['add', 'same', 'same', 'same', 'same', 'same', 'same', 'del'], ['lines 8']],
  [['add', 'same', 'same', 'same', 'same', 'same', 'same', 'same', 'del'], ['lines 4', 'skip 1', 'lines 4']],
  [['same', 'same', 'same', 'same', 'del', 'same'], ['skip 1', 'lines 5']],
])('hunks of %j', (kinds, want) => {
  const lines = kinds.map((k) => ({ kind: k as DiffLine['kind'], text: '' }));
  expect(diffHunks(lines).map((x) => ('skipped' in x ? `skip ${x.skipped}` : `lines ${x.lines.length}`))).toEqual(want);
});

// GNU diff --minimal finds a shortest edit script too: the counts of added and deleted lines
// must agree with ours on random texts, and our listing must rebuild both texts.
// Node modules are loaded by name: the page's type check knows nothing of Node.
const load = (name: string) => import(/* @vite-ignore */ name);

test('agrees with GNU diff on random texts', async () => {
  const { execFileSync } = await load('node:child_process');
  const { mkdtempSync, writeFileSync } = await load('node:fs');
  const { tmpdir } = await load('node:os');
  const { join } = await load('node:path');
  const dir = mkdtempSync(join(tmpdir(), 'linediff-'));
  let seed = 7;
  const rnd = (n: number) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  for (let round = 0; round < 40; round++) {
    const make = () => Array.from({ length: rnd(40) }, () => 'abcde'[rnd(5)]).join('\n') + (rnd(2) ? '\n' : '');
    const a = make();
    const b = make();
    writeFileSync(join(dir, 'a'), a.endsWith('\n') || a === '' ? a : a + '\n');
    writeFileSync(join(dir, 'b'), b.endsWith('\n') || b === '' ? b : b + '\n');
    let out = '';
    try {
      out = execFileSync('diff', ['--minimal', join(dir, 'a'), join(dir, 'b')], { encoding: 'utf8' });
    } catch (e) {
      out = (e as { stdout: string }).stdout;
    }
    const gnu = {
      add: out.split('\n').filter((l) => l.startsWith('> ')).length,
      del: out.split('\n').filter((l) => l.startsWith('< ')).length,
    };
    const d = lineDiff(a, b);
    expect(countChanges(d)).toEqual(gnu);
    const strip = (t: string) => (t.endsWith('\n') ? t.slice(0, -1) : t);
    expect(d.filter((l) => l.kind !== 'add').map((l) => l.text).join('\n')).toBe(strip(a));
    expect(d.filter((l) => l.kind !== 'del').map((l) => l.text).join('\n')).toBe(strip(b));
  }
}, 30_000);

test('the prepared diff, step by step, is the diff, its counts and its rows with folds', () => {
  const before = Array.from({ length: 6000 }, (_, i) => `key-${i}: ${i % 97 === 0 ? 'old' : 'v'}`);
  const after = before.map((l, i) => (i % 97 === 0 ? l.replace('old', 'new') : l));
  after.splice(3000, 0, 'inserted');
  for (const [a, b] of [[before.join('\n'), after.join('\n')], ['', after.join('\n')], ['a\nb\n', 'a\nc\n'], ['', '']]) {
    const steps = prepareDiffSteps(a, b);
    let r = steps.next();
    let pauses = 0;
    while (!r.done) {
      pauses++;
      r = steps.next();
    }
    const lines = lineDiff(a, b);
    const rows = diffHunks(lines).flatMap((h): (DiffLine | { skipped: number })[] => ('skipped' in h ? [h] : h.lines));
    expect(r.value).toEqual({ lines, counts: countChanges(lines), rows });
    if (lines.length > 5000) expect(pauses).toBeGreaterThan(2);
  }
});
