// @vitest-environment node
import { AccessHintCache, HINT_FLUSH_MS, HINT_TTL_MS, hintKey, type AccessCheck } from './access';

const pods = { group: '', version: 'v1', resource: 'pods' };

function fake() {
  let now = 1_000;
  const sent: { cluster: string; checks: AccessCheck[]; resolve: (r: boolean[]) => void; reject: (e: unknown) => void }[] = [];
  const cache = new AccessHintCache({
    can: (cluster, checks) => new Promise((resolve, reject) => sent.push({ cluster, checks, resolve, reject })),
    now: () => now,
  });
  return { cache, sent, advance: (ms: number) => (now += ms) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('many rows asking the same hint send one Can with one check; unknown reads as allowed', async () => {
  const { cache, sent } = fake();
  for (let i = 0; i < 300; i++) expect(cache.can('c1', 'delete', pods, 'ns')).toBe(true);
  cache.can('c2', 'create', pods, 'ns', 'exec');
  vi.advanceTimersByTime(HINT_FLUSH_MS);
  expect(sent.map((s) => [s.cluster, s.checks])).toEqual([
    ['c1', [{ verb: 'delete', group: '', resource: 'pods', namespace: 'ns' }]],
    ['c2', [{ verb: 'create', group: '', resource: 'pods', subresource: 'exec', namespace: 'ns' }]],
  ]);
  let seen = 0;
  cache.subscribe(() => seen++);
  sent[0].resolve([false]);
  await Promise.resolve();
  expect(seen).toBe(1);
  expect(cache.can('c1', 'delete', pods, 'ns')).toBe(false);
  expect(hintKey('c1', { verb: 'get', group: '', resource: 'pods', subresource: 'log' })).toBe('c1|get||pods|log|');
});

test('a stale answer is used while it is asked again; a failed call stores nothing and asks again later', async () => {
  const { cache, sent, advance } = fake();
  cache.can('c1', 'patch', pods, 'ns');
  vi.advanceTimersByTime(HINT_FLUSH_MS);
  sent[0].resolve([false]);
  await Promise.resolve();
  advance(HINT_TTL_MS + 1);
  expect(cache.can('c1', 'patch', pods, 'ns')).toBe(false);
  vi.advanceTimersByTime(HINT_FLUSH_MS);
  expect(sent).toHaveLength(2);
  sent[1].reject(new Error('down'));
  await Promise.resolve();
  await Promise.resolve();
  expect(cache.can('c1', 'patch', pods, 'ns')).toBe(false);
  vi.advanceTimersByTime(HINT_FLUSH_MS);
  expect(sent).toHaveLength(3);
});
