import { describe, expect, it } from 'vitest';
import { adoptUnchanged } from './share';

const pod = (rv: string, phase: string, annotations: Record<string, string> = {}) =>
  JSON.parse(
    JSON.stringify({
      metadata: { name: 'web-1', namespace: 'shop', resourceVersion: rv, labels: { app: 'web' }, annotations, managedFields: undefined },
      spec: { nodeName: 'n1', containers: [{ name: 'app', image: 'web:1', ports: [{ containerPort: 80 }] }] },
      status: { phase, conditions: [{ type: 'Ready', status: 'True' }] },
    }),
  );

describe('adoptUnchanged', () => {
  it('takes the unchanged parts of the old version and keeps the changed ones', () => {
    const old = pod('1', 'Running');
    const snapshot = JSON.stringify(old);
    const next = pod('2', 'Running', { seq: '7' });
    expect(adoptUnchanged(next, old)).toBe(false);
    expect(next.spec).toBe(old.spec);
    expect(next.status).toBe(old.status);
    expect(next.metadata.labels).toBe(old.metadata.labels);
    expect(next.metadata).not.toBe(old.metadata);
    expect(next.metadata.annotations).toEqual({ seq: '7' });
    expect(next.metadata.resourceVersion).toBe('2');
    // The old version, maybe on screen, is untouched.
    expect(JSON.stringify(old)).toBe(snapshot);
  });

  it('reads the same as the parsed object after adopting', () => {
    const old = pod('1', 'Running');
    for (const next of [pod('2', 'Failed'), pod('2', 'Running', { a: 'b' }), pod('1', 'Running')]) {
      const expected = JSON.stringify(next);
      adoptUnchanged(next, old);
      expect(JSON.stringify(next)).toBe(expected);
    }
  });

  it.each([
    ['equal trees', { a: [1, { b: 'x' }] }, { a: [1, { b: 'x' }] }, true],
    ['a changed leaf', { a: [1, { b: 'x' }] }, { a: [1, { b: 'y' }] }, false],
    ['a longer array', { a: [1, 2, 3] }, { a: [1, 2] }, false],
    ['a shorter array', { a: [1] }, { a: [1, 2] }, false],
    ['a key less', { a: 1 }, { a: 1, b: 2 }, false],
    ['a key more', { a: 1, b: 2 }, { a: 1 }, false],
    ['undefined against a missing key', { a: 1, b: undefined }, { a: 1 }, false],
    ['array against object', { a: [] }, { a: {} }, false],
    ['object against array', { a: {} }, { a: [] }, false],
    ['null against object', { a: null }, { a: {} }, false],
    ['texts', 'x', 'x', true],
    ['numbers', 1, 2, false],
  ])('%s', (_name, next, prev, same) => {
    const before = JSON.stringify(next);
    expect(adoptUnchanged(next, prev)).toBe(same);
    expect(JSON.stringify(next)).toBe(before);
  });

  it('shares equal items of an array whose length changed', () => {
    const old = { list: [{ n: 1 }, { n: 2 }] };
    const next = { list: [{ n: 1 }, { n: 2 }, { n: 3 }] };
    expect(adoptUnchanged(next, old)).toBe(false);
    expect(next.list[0]).toBe(old.list[0]);
    expect(next.list[1]).toBe(old.list[1]);
    expect(next.list).not.toBe(old.list);
  });
});
