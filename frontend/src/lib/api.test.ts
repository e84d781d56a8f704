// @vitest-environment node
import { errorText } from './api';

const circular: Record<string, unknown> = {};
circular.self = circular;

test.each([
  [new Error('could not scale: forbidden'), 'could not scale: forbidden'],
  ['plain text', 'plain text'],
  [{ code: 7 }, '{"code":7}'],
  [42, '42'],
  [null, 'null'],
  [undefined, 'undefined'],
  [circular, '[object Object]'],
  [10n, '10'],
])('errorText(%o) → %s', (v, want) => {
  expect(errorText(v)).toBe(want);
});
