// @vitest-environment node
import { keyAction } from './keys';

const k = (key: string, mods: Partial<{ meta: boolean; ctrl: boolean; shift: boolean; alt: boolean }> = { ctrl: true }) => ({
  key, metaKey: !!mods.meta, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, altKey: !!mods.alt,
});

test.each([
  [k('k'), { kind: 'palette' }], [k('K', { meta: true }), { kind: 'palette' }], [k('j'), { kind: 'assistant' }],
  [k('F', { ctrl: true, shift: true }), { kind: 'search' }], [k('f'), { kind: 'filter' }], [k('0'), { kind: 'home' }],
  [k('3'), { kind: 'cluster', index: 2 }], [k('9', { meta: true }), { kind: 'cluster', index: 8 }],
  [k('k', {}), null], [k('s'), null], [k('k', { ctrl: true, alt: true }), null], [k('K', { ctrl: true, shift: true }), null],
  [k('Escape'), null],
])('%j → %j', (e, want) => {
  expect(keyAction(e)).toEqual(want);
});
