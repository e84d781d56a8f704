import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { useConfirmStore } from '../../lib/confirm';
import { scriptedRuntime } from '../../lib/testing';
import { useToastStore } from '../../lib/toast';
import { resetContributions } from './contributions';
import { addressAnswer, afterInstall, needsText, originPhrase, sizeText, trustNote, turnOn } from './flows';
import { settled, stopPluginHost, type PluginRecord } from './host';
import { PluginsDialog } from './PluginsDialog';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const plugin = (id: string, extra: Partial<PluginRecord> = {}): PluginRecord => ({
  id, name: `${id} name`, version: '1.0.0', source: 'installed', path: `/p/${id}`, enabled: false, ...extra,
});
const entry = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: `${id} name`, author: 'Ann', version: '2.0.0', latest: '2.0.0', engine: '>=0.1.0', size: 2048, published: '2026-01-02T03:04:05Z',
  hasReadme: false, ...extra,
});

let list: PluginRecord[] = [];
let rt: ReturnType<typeof scriptedRuntime>;
let root: Root | null = null;
let el: HTMLDivElement;
const table: Record<string, unknown> = {};

beforeEach(() => {
  list = [];
  resetContributions();
  useToastStore.setState({ toasts: [] });
  useConfirmStore.setState({ request: null });
  for (const k of Object.keys(table)) delete table[k];
  Object.assign(table, {
    'Plugins.List': () => list,
    'Plugins.Source': 'exports.activate = () => {};',
    'Plugins.Settings': {},
    'Plugins.SetEnabled': (id: string, on: boolean) => {
      list = list.map((p) => (p.id === id ? { ...p, enabled: on } : p));
      return null;
    },
  });
  rt = scriptedRuntime(table);
  el = document.createElement('div');
  document.body.appendChild(el);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  el.remove();
  await stopPluginHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const toasts = () => useToastStore.getState().toasts.map((t) => [t.tone, t.title, t.detail ?? null]);
const request = () => useConfirmStore.getState().request;
async function answer(ok: boolean, value = '') {
  await vi.waitFor(() => expect(request()).not.toBeNull());
  const r = request()!;
  useConfirmStore.setState({ request: null });
  r.resolve({ ok, value, checked: false });
  return r;
}
const flush = () => act(async () => { await settled(); await new Promise((r) => setTimeout(r, 0)); });

function show(props: { install?: string; version?: string } = {}) {
  act(() => (root = createRoot(el)).render(createElement(PluginsDialog, { ...props, onClose: () => {} })));
}
const button = (text: string) => [...el.querySelectorAll('button')].find((b) => b.textContent === text || b.title === text) as HTMLButtonElement;

test.each([
  ['registry:x', 'from the plugin registry'],
  ['file:/tmp/x.tgz', 'from a file'],
  ['https://e.com/x.tgz', 'from an address'],
  ['', ''],
])('origin %s reads "%s"', (o, phrase) => expect(originPhrase(o)).toBe(phrase));

test('turning on asks with the trust note and the origin; a development plugin is not asked', async () => {
  list = [plugin('x', { origin: 'file:/a.tgz' }), plugin('d', { source: 'dev' })];
  const on = turnOn(list[0]);
  const r = await answer(true);
  expect([r.title, r.message, r.confirmLabel]).toEqual(['Turn on x name?', `${trustNote}\n\nInstalled from a file.`, 'Turn on']);
  expect(await on).toBe(true);
  expect(await turnOn(list[1])).toBe(true);
  expect(rt.named('Plugins.SetEnabled')).toEqual([['x', true], ['d', true]]);
  const off = turnOn(plugin('y'));
  expect((await answer(false)).message).toBe(`${trustNote}\n\nInstalled.`);
  expect(await off).toBe(false);
  expect(rt.named('Plugins.SetEnabled')).toHaveLength(2);
});

test.each([
  ['cannot run', plugin('x', { error: 'Made for Tarnwick >=9; this is 1' }), null, ['bad', 'Installed x name, which cannot run', 'Made for Tarnwick >=9; this is 1']],
  ['an update of one that was on', plugin('x', { enabled: true, version: '1.1.0' }), null, ['ok', 'Updated x name to 1.1.0', null]],
  ['turned on', plugin('x'), true, ['ok', 'x name 1.0.0 is on', null]],
  ['declined', plugin('x'), false, ['info', 'Installed x name, turned off', 'Turn it on in Plugins when you want it.']],
])('after an install: %s', async (_n, p, accept, toast) => {
  list = [p];
  const done = afterInstall(p);
  if (accept !== null) await answer(accept);
  await done;
  expect(toasts()).toEqual([toast]);
  expect(rt.named('Plugins.SetEnabled')).toEqual(accept ? [['x', true]] : []);
});

test.each([
  ['https://e.com/a.tgz', { address: 'https://e.com/a.tgz', checksum: '' }],
  ['  https://e.com/a.tgz    abc123  ', { address: 'https://e.com/a.tgz', checksum: 'abc123' }],
  ['https://e.com/a.tgz\tabc third', { address: 'https://e.com/a.tgz', checksum: 'abc' }],
  ['   ', null],
])('address answer %j', (text, want) => expect(addressAnswer(text)).toEqual(want));

test('"From address…" passes the address and checksum, then asks to turn the plugin on', async () => {
  table['Plugins.InstallURL'] = (a: string) => {
    list = [plugin('x', { origin: a })];
    return list[0];
  };
  show();
  await flush();
  act(() => button('From address…').click());
  const r = await answer(true, ' https://e.com/a.tgz   cafe  extra ');
  expect([r.title, r.input?.label, r.confirmLabel]).toEqual(['Install a plugin from an address', 'Address', 'Install']);
  await answer(false);
  await flush();
  expect(rt.named('Plugins.InstallURL')).toEqual([['https://e.com/a.tgz', 'cafe']]);
  expect(toasts()).toEqual([['info', 'Installed x name, turned off', 'Turn it on in Plugins when you want it.']]);
});

test('the Installed tab: rows, the load failure only while on, a hidden plugin faint with its switch off', async () => {
  list = [
    plugin('d', { source: 'dev', enabled: true }),
    plugin('h', { error: 'A plugin in development with this name replaces it' }),
    plugin('f', { enabled: true }),
  ];
  table['Plugins.Source'] = (id: string) => (id === 'f' ? 'require("left-pad")' : 'exports.activate = () => {};');
  show();
  await flush();
  const rows = [...el.querySelectorAll('.pl-row')];
  expect(rows.map((r) => r.getAttribute('data-plugin'))).toEqual(['d', 'h', 'f']);
  expect(rows[0].textContent).toContain('Development');
  expect(rows[1].querySelector('.faint')?.textContent).toBe('A plugin in development with this name replaces it');
  expect((rows[1].querySelector('[role=switch]') as HTMLInputElement).disabled).toBe(true);
  expect(rows[2].querySelector('.pl-error')?.textContent).toBe('Failed to load: Tarnwick does not provide "left-pad": bundle it into the plugin');
});

test('installing from the catalogue asks once and turns on; an update asks nothing; search waits 200 ms and clearing does not', async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  let installed = '';
  table['Plugins.Catalog'] = (q: string) => [entry('x', { installed: installed || undefined, version: installed === '2.0.0' ? '3.0.0' : '2.0.0' }), entry('old', { version: '', engine: '>= 0.9.0', size: 10 })].filter((e) => e.id.includes(q) || q === '');
  table['Plugins.InstallFromRegistry'] = (id: string, v: string) => {
    installed = v;
    list = [plugin(id, { version: v, origin: `registry:${id}` })];
    return list[0];
  };
  show();
  act(() => button('Find plugins').click());
  await act(async () => {});
  expect(rt.named('Plugins.Catalog')).toEqual([['', false]]);
  expect(el.querySelector('[data-entry=old]')?.textContent).toContain('Needs Tarnwick 0.9.0');
  act(() => button('Install').click());
  const r = await answer(true);
  expect([r.title, r.message, r.confirmLabel]).toEqual(['Install x name 2.0.0?', `By Ann, from Tarnwick's plugin registry.\n\n${trustNote}`, 'Install and turn on']);
  await vi.waitFor(() => expect(toasts()).toEqual([['ok', 'x name 2.0.0 is installed and on', null]]));
  expect(rt.named('Plugins.SetEnabled')).toEqual([['x', true]]);
  await vi.waitFor(() => expect(button('Update to 3.0.0')).toBeTruthy());
  act(() => button('Update to 3.0.0').click());
  await vi.waitFor(() => expect(toasts().slice(-1)).toEqual([['ok', 'Updated x name to 3.0.0', null]]));
  expect(request()).toBeNull();
  expect(rt.named('Plugins.SetEnabled')).toHaveLength(1);

  const input = el.querySelector('input[placeholder="Search plugins"]') as HTMLInputElement;
  const type = (v: string) => act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    set.call(input, v);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const before = rt.named('Plugins.Catalog').length;
  type('o');
  act(() => vi.advanceTimersByTime(150));
  type('ol');
  act(() => vi.advanceTimersByTime(199));
  expect(rt.named('Plugins.Catalog').length).toBe(before);
  act(() => vi.advanceTimersByTime(1));
  expect(rt.named('Plugins.Catalog').slice(before)).toEqual([['ol', false]]);
  type('');
  expect(rt.named('Plugins.Catalog').slice(before)).toEqual([['ol', false], ['', false]]);
});

test.each([
  ['an installed version', 'x', '2.0.0', ['info', 'x name 2.0.0 is already installed', null]],
  ['an unknown id', 'nope', '', ['bad', 'The plugin registry has no such plugin', 'nope']],
  ['no fitting version', 'old', '', ['bad', 'old name needs Tarnwick >=0.9.0', 'Update Tarnwick first.']],
])('a link for %s', async (_n, id, version, toast) => {
  table['Plugins.Catalog'] = [entry('x', { installed: '2.0.0' }), entry('old', { version: '', engine: '>=0.9.0' })];
  show({ install: id, ...(version ? { version } : {}) });
  await vi.waitFor(() => expect(toasts()).toEqual([toast]));
  expect(rt.named('Plugins.Catalog')).toEqual([['', true]]);
  expect(el.querySelector('[role=tab][aria-selected=true]')?.textContent).toBe('Find plugins');
  expect(rt.named('Plugins.InstallFromRegistry')).toEqual([]);
});

test('the detail view: size in KB, published date, the readme as Markdown', async () => {
  table['Plugins.Catalog'] = [entry('x', { size: 300, hasReadme: true, features: ['Adds a tab'], license: 'MIT' })];
  table['Plugins.Readme'] = '# Hello\n\n<script>alert(1)</script>text';
  show();
  act(() => button('Find plugins').click());
  await vi.waitFor(() => expect(el.querySelector('[data-entry=x]')).not.toBeNull());
  act(() => (el.querySelector('[data-entry=x]') as HTMLElement).click());
  await vi.waitFor(() => expect(el.querySelector('.pl-detail h1')?.textContent).toBe('Hello'));
  const text = el.querySelector('.pl-detail')!.textContent!;
  expect(text).toContain('1 KB');
  expect(text).toContain('published 2026-01-02');
  expect(text).toContain('Adds a tab');
  expect(el.querySelector('.pl-detail script')).toBeNull();
  expect([sizeText(0), sizeText(1536), sizeText(2_000_000)]).toEqual(['1 KB', '2 KB', '1953 KB']);
  expect(needsText('>=  1.2.0')).toBe('Needs Tarnwick 1.2.0');
});

test('the settings view saves through the back end and refreshes the cache', async () => {
  let stored: Record<string, unknown> = { greeting: 'hi' };
  table['Plugins.Settings'] = () => stored;
  table['Plugins.SaveSettings'] = (_id: string, o: Record<string, unknown>) => {
    stored = o;
    return null;
  };
  table['Plugins.Source'] = `const { jsx } = require('react/jsx-runtime');
    exports.activate = (t) => t.registerSettings((p) => jsx('button', { onClick: () => p.save({ greeting: 'yo' }), children: 'say ' + p.settings.greeting + ' / ' + t.settings.get().greeting }));`;
  list = [plugin('x', { enabled: true })];
  show();
  await flush();
  act(() => button('Settings').click());
  await vi.waitFor(() => expect(button('say hi / hi')).toBeTruthy());
  act(() => button('say hi / hi').click());
  await vi.waitFor(() => expect(button('say yo / yo')).toBeTruthy());
  expect(rt.named('Plugins.SaveSettings')).toEqual([['x', { greeting: 'yo' }]]);
  expect(toasts()).toEqual([['ok', 'Settings saved', null]]);
});
