// @vitest-environment node
import { ask, answer, confirmDelete, useConfirmStore } from './confirm';
import { toast, useToastStore, withToast } from './toast';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('toasts: ids count up, bad ones stay 9 s, others 4 s, closing one removes only it', () => {
  const s = useToastStore.getState;
  const a = toast.ok('Saved');
  const b = toast.error('Could not scale', new Error('forbidden'));
  const c = toast.info('Note', 'text');
  expect([b - a, c - b]).toEqual([1, 1]);
  expect(s().toasts.find((t) => t.id === b)).toEqual({ id: b, tone: 'bad', title: 'Could not scale', detail: 'forbidden' });
  expect(s().toasts.find((t) => t.id === a)).toEqual({ id: a, tone: 'ok', title: 'Saved' });
  s().dismiss(c);
  expect(s().toasts.map((t) => t.id)).toEqual([a, b]);
  vi.advanceTimersByTime(3999);
  expect(s().toasts).toHaveLength(2);
  vi.advanceTimersByTime(1);
  expect(s().toasts.map((t) => t.id)).toEqual([b]);
  vi.advanceTimersByTime(5000);
  expect(s().toasts).toHaveLength(0);
  s().dismiss(b);
  expect(toast.error('x')).toBeGreaterThan(c);
  expect(s().toasts.at(-1)).not.toHaveProperty('detail');
});

test.each([
  ['success with a title', () => Promise.resolve(5), 'Done', 5, { tone: 'ok', title: 'Done' }],
  ['success without a title', () => 6, undefined, 6, null],
  ['failure', () => Promise.reject(new Error('backend says no')), 'Done', undefined, { tone: 'bad', title: 'Failed', detail: 'backend says no' }],
  ['thrown text', () => { throw 'plain'; }, undefined, undefined, { tone: 'bad', title: 'Failed', detail: 'plain' }],
])('withToast: %s', async (_n, action, okTitle, want, shown) => {
  useToastStore.setState({ toasts: [] });
  const r = await withToast('Failed', action as () => Promise<number>, okTitle);
  expect(r).toBe(want);
  const ts = useToastStore.getState().toasts;
  if (shown === null) expect(ts).toHaveLength(0);
  else expect(ts[0]).toMatchObject(shown);
});

test('a second ask answers the first "not confirmed"', async () => {
  const first = ask({ title: 'One', input: { value: '3' } });
  const second = ask({ title: 'Two' });
  expect(await first).toEqual({ ok: false, value: '3', checked: false });
  const req = useConfirmStore.getState().request!;
  expect(req.title).toBe('Two');
  answer(req, { ok: true, value: '', checked: true });
  expect(useConfirmStore.getState().request).toBeNull();
  expect(await second).toEqual({ ok: true, value: '', checked: true });
});

test('confirmDelete asks with its defaults', async () => {
  const p = confirmDelete('Delete pod?', 'Gone for good.');
  const req = useConfirmStore.getState().request!;
  expect(req).toMatchObject({ title: 'Delete pod?', message: 'Gone for good.', confirmLabel: 'Delete', danger: true });
  answer(req, { ok: false, value: '', checked: false });
  expect(await p).toBe(false);
});
