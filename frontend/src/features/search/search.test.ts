import { describe, expect, it } from 'vitest';
import { footerText, groupHits, resultCount, type SearchHit } from './search';

const gvr = { group: '', version: 'v1', resource: 'pods' };
const hit = (cluster: string, name: string, error?: string): SearchHit =>
  ({ cluster, clusterName: `${cluster}-name`, gvr, kind: 'Pod', namespace: 'ns', name, ...(error ? { error } : {}) });

describe('search grouping', () => {
  it('groups by cluster in first-arrival order, counting hits that are not errors', () => {
    const hits = [hit('b', 'x'), hit('a', '', 'connection refused'), hit('b', 'y'), hit('a', 'z')];
    const g = groupHits(hits);
    expect(g.map((x) => [x.cluster, x.name, x.count, x.hits.length])).toEqual([['b', 'b-name', 2, 2], ['a', 'a-name', 1, 2]]);
    expect(resultCount(hits)).toBe(3);
  });

  it('footer words', () => {
    expect(footerText(false, 1, false)).toBe('1 result');
    expect(footerText(false, 0, true)).toBe('0 results, searching…');
    expect(footerText(true, 5, true)).toMatch(/^Filters: image:/);
  });
});
