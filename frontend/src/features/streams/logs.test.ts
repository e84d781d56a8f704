import { describe, expect, it } from 'vitest';
import type { LogLine } from './logs';
import {
  LineBuffer, ShownLines, distinctPods, slotsFor, thousands, hasLogs, levelOf, podContainers, podHue, savedText, shortTime, splitMatch, visibleLines, workloadSource,
} from './logs';

describe('levelOf', () => {
  it.each([
    ['level=error msg=boom', 'error'],
    ['{"severity": "WARNING", "msg": "x"}', 'warn'],
    ['lvl:debug something', 'debug'],
    ['level=info but ERROR later', null],
    ['an ERROR happened', 'error'],
    ['errors are not a word match', null],
    ['Warn: disk', 'warn'],
    ['panic: runtime error', 'error'],
    ['I0102 foo E0102 bar', null],
    ['ts W0102 12:00:00 klog style', 'warn'],
    ['ts F1234 fatal', 'error'],
    ['E1217 04:00:00.000000 1 x.go:1] boom', 'error'],
    ['W1217 04:00:00.000000 1 x.go:1] slow', 'warn'],
    ['F1217 04:00:00.000000 1 x.go:1] dead', 'error'],
    ['I1217 04:00:00.000000 1 x.go:1] fine', null],
    ['2026-12-17T04:00:00Z E1217 04:00:00.000000 1 x.go:1] boom', 'error'],
    ['level=trace', 'debug'],
    ['level=notice', null],
    ['plain text', null],
  ])('%s', (text, want) => expect(levelOf(text)).toBe(want));
});

describe('sources', () => {
  it('a workload needs a selector label; a Service keeps no containers', () => {
    const dep = { metadata: { name: 'web', namespace: 'shop' }, spec: { selector: { matchLabels: { app: 'web' } }, template: { spec: { containers: [{ name: 'a' }, { name: 'b' }] } } } };
    expect(workloadSource('Deployment', dep)).toEqual({ kind: 'Deployment', name: 'web', namespace: 'shop', selector: { app: 'web' }, containers: ['a', 'b'] });
    expect(workloadSource('Deployment', { ...dep, spec: { selector: { matchLabels: {} } } })).toBeNull();
    expect(workloadSource('Deployment', { ...dep, spec: { selector: { matchExpressions: [{ key: 'a', operator: 'Exists' }] } } })).toBeNull();
    expect(workloadSource('Service', { metadata: { name: 's', namespace: 'n' }, spec: { selector: { app: 'web' } } })?.containers).toEqual([]);
    expect(workloadSource('Service', { metadata: { name: 's' }, spec: {} })).toBeNull();
    expect(workloadSource('ConfigMap', dep)).toBeNull();
    expect([hasLogs('Pod', null), hasLogs('Deployment', dep), hasLogs('Deployment', { spec: { selector: {} } })]).toEqual([true, true, false]);
    expect(podContainers({ spec: { initContainers: [{ name: 'init' }], containers: [{ name: 'app' }] } })).toEqual({ init: ['init'], regular: ['app'] });
  });
});

describe('display', () => {
  it('hue follows the 31-hash into the list', () => {
    let h = 0;
    for (const ch of 'web-7d9f-abcde') h = (h * 31 + ch.charCodeAt(0)) | 0;
    expect(podHue('web-7d9f-abcde')).toBe([210, 150, 35, 280, 340, 190, 95, 15, 250, 55][Math.abs(h) % 10]);
    expect(podHue('')).toBe(210);
  });

  it('saved form: times and tags for a workload, the text alone for a pod', () => {
    const lines = [
      { pod: 'web-1', container: 'app', time: '2026-01-10T12:00:00.5Z', text: 'hello' },
      { pod: '', container: '', time: '2026-01-10T12:00:01Z', text: 'pod started', note: true },
    ];
    expect(savedText(lines, { workload: 'web', timestamps: true, multi: true })).toBe(
      '2026-01-10T12:00:00.5Z [1/app] hello\n2026-01-10T12:00:01Z pod started\n');
    expect(savedText(lines, { workload: 'web', timestamps: false, multi: false })).toBe('[1] hello\npod started\n');
    expect(savedText([{ text: 'x' }], { workload: null, timestamps: true, multi: true })).toBe('x\n');
  });

  it('short time is local with milliseconds; a bad time stays raw', () => {
    expect(shortTime('not a time')).toBe('not a time');
    expect(shortTime('2026-01-10T12:00:00.123456789Z')).toMatch(/^\d\d:00:00\.123$/);
  });

  it('hidden pods and the filter; notes without a pod stay', () => {
    const lines = [{ pod: 'a', text: 'Hello' }, { pod: 'b', text: 'hello' }, { text: 'note hello', note: true }, { pod: 'a', text: 'bye' }];
    expect(visibleLines(lines, new Set(['b']), 'HELLO').map((l) => l.text)).toEqual(['Hello', 'note hello']);
    expect(distinctPods([...lines, { pod: 'z', text: '', note: true }])).toEqual(['a', 'b']);
    expect(splitMatch('say HeLLo there', 'hello')).toEqual(['say ', 'HeLLo', ' there']);
    expect(splitMatch('x', '')).toBeNull();
    // The filter is text, never a pattern.
    expect(visibleLines([{ text: 'a.b' }, { text: 'axb' }, { text: 'x (1) [y]' }], new Set(), '.').map((l) => l.text)).toEqual(['a.b']);
    expect(splitMatch('x (1) [y]', '(1) [Y')).toEqual(['x ', '(1) [y', ']']);
    expect(splitMatch('a\\b*c', '\\B*')).toEqual(['a', '\\b*', 'c']);
  });
});

describe('LineBuffer', () => {
  it('the line past the cap pushes the oldest out and is counted', () => {
    const b = new LineBuffer(5);
    b.push([1, 2, 3].map((i) => ({ text: String(i) })));
    b.push([4, 5, 6, 7].map((i) => ({ text: String(i) })));
    expect(b.slice().map((l) => l.text)).toEqual(['3', '4', '5', '6', '7']);
    expect(b.dropped).toBe(2);
    const p = new LineBuffer(3);
    p.push([{ pod: 'a', text: '1' }, { pod: 'b', text: '2' }, { text: 'n', note: true }, { pod: 'c', text: '3' }]);
    expect(p.pods()).toEqual(distinctPods(p.slice()));
    p.push([{ pod: 'c', text: '4' }, { pod: 'c', text: '5' }]);
    expect([p.pods(), distinctPods(p.slice())]).toEqual([['c'], ['c']]);
    b.clear();
    expect([b.length, b.dropped, b.slice()]).toEqual([0, 0, []]);
  });
});

describe('the ring', () => {
  // Every kind of line: pods and containers or none, times or none, notes, empty and non-ASCII text.
  const line = (n: number): LogLine => {
    const l: LogLine = { text: n % 7 === 0 ? '' : `${n % 5 === 0 ? 'é→日本 🙂 ' : ''}line ${n} ${'x'.repeat(n % 13)}` };
    if (n % 4 !== 0) l.pod = `pod-${n % 3}`;
    if (n % 4 === 1) l.container = `c${n % 2}`;
    if (n % 3 !== 0) l.time = `2026-01-10T12:00:${String(n % 60).padStart(2, '0')}.123456789Z`;
    if (n % 11 === 0) l.note = true;
    return l;
  };
  const plain = (l: LogLine) => {
    const { id: _, ...rest } = l;
    return rest;
  };

  it('holds the newest lines whole as it wraps, counts the dropped and the pods', () => {
    const b = new LineBuffer(37);
    const all: LogLine[] = [];
    // Batches that end short of the ring's end, on it, past it, and larger than the whole ring.
    for (const size of [5, 32, 1, 36, 37, 100, 3, 0, 74, 2]) {
      const batch = Array.from({ length: size }, () => line(all.length)).map((l) => ((all.push(l)), { ...l }));
      b.push(batch);
      const want = all.slice(-37);
      expect(b.slice().map(plain)).toEqual(want);
      expect([b.length, b.dropped]).toEqual([want.length, all.length - want.length]);
      expect(b.pods()).toEqual(distinctPods(want));
      expect(b.at(-1) && plain(b.at(-1)!)).toEqual(want[want.length - 1]);
      expect([b.at(want.length), b.at(-want.length - 1)]).toEqual([undefined, undefined]);
      expect(b.slice(3, 9).map(plain)).toEqual(want.slice(3, 9));
    }
  });

  it('lines of every length, across chunks and in chunks of their own, lose nothing', () => {
    let seed = 7;
    const rand = (n: number) => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) % n);
    const b = new LineBuffer(40);
    const all: LogLine[] = [];
    for (let batch = 0; batch < 150; batch++) {
      const lines = Array.from({ length: 1 + rand(60) }, () => {
        const n = all.length;
        const l: LogLine = { pod: `p${n % 4}`, time: `t${n}`, text: `${n} ${[() => 'ü€'.repeat(rand(900)), () => 'z'.repeat(20_000 + rand(90_000))][rand(40)]?.() ?? 'a'.repeat(rand(4000))}` };
        all.push(l);
        return l;
      });
      b.push(lines);
      expect(b.slice().map(plain)).toEqual(all.slice(-40));
    }
  });

  it('a line keeps its id while held; no two lines share one, before or after a clear', () => {
    const b = new LineBuffer(10);
    b.push(Array.from({ length: 8 }, (_, i) => line(i)));
    const before = b.at(7)!;
    b.push(Array.from({ length: 5 }, (_, i) => line(8 + i)));
    expect(b.at(4)).toEqual(before);
    const ids = b.slice().map((l) => l.id);
    b.clear();
    b.push([line(1), line(2)]);
    const all = [...ids, ...b.slice().map((l) => l.id)];
    expect(new Set(all).size).toBe(all.length);
  });

  it('long lines get bytes of their own, let go of when they are dropped, losing nothing', () => {
    const b = new LineBuffer(4);
    const long = (n: number) => ({ time: `${n}`.repeat(30_000), text: `${n}:${'é'.repeat(50_000)}${'y'.repeat(70_000)}` });
    const big = [long(1), long(2), long(3), long(4), long(5)];
    b.push(big);
    expect(b.slice()).toEqual(big.slice(1).map((l, i) => ({ ...l, id: 1 + i })));
    // A ring of one: each line is written after the only other one left.
    const one = new LineBuffer(1);
    for (const l of big) {
      one.push([l]);
      expect(one.slice()).toEqual([{ ...l, id: one.dropped }]);
    }
    for (let i = 0; i < 5000; i++) b.push([{ text: `short ${i}` }]);
    expect(b.slice().map((l) => l.text)).toEqual(['short 4996', 'short 4997', 'short 4998', 'short 4999']);
    // The long lines' chunks went with them: what is left is the short lines' one chunk.
    const { chunks, spare } = b as unknown as { chunks: Uint8Array[]; spare: Uint8Array[] };
    expect([...chunks, ...spare].map((c) => c.length)).toEqual([1 << 18]);
  });
});

describe('following the buffer', () => {
  const line = (i: number, pod = i % 3 === 0 ? 'b' : 'a'): LogLine => ({ pod, text: i % 2 ? `Odd ${i}` : `even ${i}` });

  it('a filter and hidden pods kept in step give what a pass over the buffer gives', () => {
    const b = new LineBuffer(50);
    const cases: [Set<string>, string][] = [[new Set(), 'odd'], [new Set(['b']), ''], [new Set(['a']), 'EVEN'], [new Set(), 'nothing']];
    const views = cases.map(([h, f]) => new ShownLines(h, f));
    let n = 0;
    // Batches smaller and larger than the bound, so lines are dropped in the middle and all at once.
    for (const size of [7, 30, 1, 49, 120, 3, 0, 64]) {
      b.push(Array.from({ length: size }, () => line(n++)));
      views.forEach((v, i) => expect(v.sync(b).slice()).toEqual(visibleLines(b.slice(), ...cases[i])));
    }
    b.clear();
    b.push([line(1), line(2)]);
    views.forEach((v, i) => expect(v.sync(b).slice()).toEqual(visibleLines(b.slice(), ...cases[i])));
  });

  it('a sync looks only at the lines that came since the last one', () => {
    const b = new LineBuffer(1000);
    const read: number[] = [];
    const at = b.at.bind(b);
    b.at = (i: number) => (read.push(i), at(i));
    const v = new ShownLines(new Set(), 'x');
    b.push([{ text: '1' }, { text: '2' }]);
    v.sync(b);
    b.push([{ text: '3' }]);
    v.sync(b);
    v.sync(b);
    expect(read).toEqual([0, 1, 2]);
  });

  it('the pod list stays the same list until a pod comes or goes', () => {
    const b = new LineBuffer(3);
    b.push([{ pod: 'a', text: '1' }, { pod: 'b', text: '2' }]);
    const first = b.pods();
    b.push([{ pod: 'a', text: '3' }]);
    expect(b.pods()).toBe(first);
    b.push([{ pod: 'a', text: '4' }, { pod: 'a', text: '5' }]);
    expect(b.pods()).toEqual(['a']);
  });

  it('thousands', () => {
    expect([0, 999, 1000, 50000, 1234567].map(thousands)).toEqual(['0', '999', '1,000', '50,000', '1,234,567']);
  });
});

describe('row keys', () => {
  const l = (t: string): LogLine => ({ text: t });
  it('a line on screen keeps its key; new lines take the keys of those that left', () => {
    const held = new Map<LogLine, number>();
    const lines = Array.from({ length: 10 }, (_, i) => l(String(i)));
    expect(slotsFor(held, lines.slice(0, 4))).toEqual([0, 1, 2, 3]);
    // Moved down by one: 1, 2, 3 keep theirs, 4 takes the key 0 left.
    expect(slotsFor(held, lines.slice(1, 5))).toEqual([1, 2, 3, 0]);
    // Moved past the screen: every key is reused, none is repeated.
    const keys = slotsFor(held, lines.slice(6, 10));
    expect([...keys].sort()).toEqual([0, 1, 2, 3]);
    // The same line twice still gets two keys.
    const twice = slotsFor(held, [lines[6], lines[6], lines[7]]);
    expect(new Set(twice).size).toBe(3);
  });
});

describe('a batch taken as its JSON text', () => {
  const read = (b: LineBuffer) => ({ lines: b.slice(), pods: b.pods(), dropped: b.dropped, length: b.length });
  // Each batch's text read in place, against the same batch parsed and pushed.
  const batches: [string, string, boolean][] = [
    ['workload lines', '[{"pod":"web-1","container":"app","time":"2026-01-10T12:00:00Z","text":"GET /a 200"},{"pod":"web-2","container":"app","time":"2026-01-10T12:00:01Z","text":"GET /b 500"}]', false],
    ['escapes and characters beyond ASCII', String.raw`[{"pod":"p","text":"q\"u\\o\/te\n\t\b\f\r \u00e9\u65e5 \ud83d\ude00 é日 😀 lone \ud800 x"}]`, false],
    ['fields missing, empty, in another order, repeated, among white space', ' [ { "text" : "t1" } , {"time":"","pod":"","text":"t2"} , {"container":"c","text":"a","text":"b"} ]  ', false],
    ['a name with an escape is the same name', String.raw`[{"pod":"a\u002db","text":"1"},{"pod":"a-b","text":"2"}]`, false],
    ['two names of the same hash', '[{"pod":"Aa","text":"1"},{"pod":"BB","text":"2"},{"pod":"Aa","text":"3"}]', false],
    ['an empty batch', '[]', false],
    ["a container's plain lines", String.raw`["one","two \"2\"","","\u00e9"]`, true],
  ];
  it.each(batches)('%s: the same lines as the parsed batch', (_, text, texts) => {
    const parsed = new LineBuffer(50);
    const v = JSON.parse(text) as unknown[];
    parsed.push(texts ? v.map((t) => ({ text: String(t) })) : (v as LogLine[]));
    const raw = new LineBuffer(50);
    // The batch inside a longer text, as the bridge hands it over.
    const outer = `{"v":${text}}`;
    expect(raw.pushText(outer, 5, 5 + text.length, texts)).toBe(true);
    expect(read(raw)).toEqual(read(parsed));
  });

  it('past the cap keeps the newest and counts the rest, as a parsed batch does', () => {
    const text = JSON.stringify([1, 2, 3, 4, 5].map((i) => ({ pod: `p${i % 2}`, text: String(i) })));
    const parsed = new LineBuffer(3);
    parsed.push(JSON.parse(text));
    const raw = new LineBuffer(3);
    expect(raw.pushText(text, 0, text.length)).toBe(true);
    expect(read(raw)).toEqual(read(parsed));
    expect(raw.slice().map((l) => l.text)).toEqual(['3', '4', '5']);
  });

  const refused: [string, string, boolean][] = [
    ['a field of another name', '[{"pod":"p","text":"a"},{"note":true,"text":"b"}]', false],
    ['a string field of another name', '[{"pod":"p","other":"x","text":"a"}]', false],
    ['a field that is no string', '[{"pod":"p","time":12,"text":"a"}]', false],
    ['a nested value', '[{"pod":"p","text":{"a":1}}]', false],
    ['no list', '{"pod":"p","text":"a"}', false],
    ['something after the list', '[{"text":"a"}] x', false],
    ['an escape JSON has not', String.raw`[{"text":"a\x"}]`, false],
    ['an unended string', '[{"text":"a}]', false],
    ['a plain line that is no string', '["a",2]', true],
  ];
  it.each(refused)('%s: refused, and nothing is taken', (_, text, texts) => {
    const b = new LineBuffer(10);
    b.push([{ pod: 'before', text: 'kept' }]);
    const was = read(b);
    expect(b.pushText(text, 0, text.length, texts)).toBe(false);
    expect(read(b)).toEqual(was);
  });
});
