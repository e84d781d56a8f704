import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { scriptedRuntime } from '../../lib/testing';
import { useConfirmStore } from '../../lib/confirm';
import { freshView, useApp } from '../../lib/store';
import { useToastStore } from '../../lib/toast';
import type { Cluster } from '../../lib/records';
import { SectionSwitch } from '../app/SectionSwitch';
import { resetContributions, useContributions } from './contributions';
import { appliesTo, forgetLogged } from './guard';
import { settled, startPluginHost, stopPluginHost } from './host';
import { paletteCommands, pluginActions, usePluginColumns } from './points';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const cluster = (id: string, extra: Partial<Cluster> = {}): Cluster => ({
  id, name: id, context: id, server: `https://${id}`, namespace: '', source: '~', sourceKind: 'default',
  hidden: false, production: false, readOnly: false, agent: '', current: false, ...extra,
});

const plugin = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: `${id} name`, version: '1.0.0', source: 'installed', path: `/p/${id}`, enabled: true, ...extra,
});

const initialApp = useApp.getState();
let list: ReturnType<typeof plugin>[] = [];
let sources: Record<string, string> = {};
let rt: ReturnType<typeof scriptedRuntime>;
let root: Root | null = null;
let errors: unknown[][] = [];

function script(body: string) {
  return body;
}

beforeEach(() => {
  useApp.setState(initialApp, true);
  useApp.setState({ loaded: true, clusters: [cluster('a'), cluster('b')], active: 'a', views: { a: freshView('default'), b: freshView() } });
  useToastStore.setState({ toasts: [] });
  resetContributions();
  forgetLogged();
  list = [];
  sources = {};
  errors = [];
  vi.spyOn(console, 'error').mockImplementation((...a: unknown[]) => void errors.push(a));
  rt = scriptedRuntime({
    'AppInfo.About': { version: '1.2.0' },
    'Plugins.List': () => list,
    'Plugins.Source': (id: unknown) => {
      const s = sources[String(id)];
      if (s === undefined) throw new Error(`${id} is turned off`);
      return s;
    },
    'Plugins.Settings': () => ({ n: 1 }),
  });
});

afterEach(async () => {
  act(() => root?.unmount());
  root = null;
  await stopPluginHost();
  vi.restoreAllMocks();
});

async function start(plugins: ReturnType<typeof plugin>[], code: Record<string, string>) {
  list = plugins;
  sources = code;
  await startPluginHost();
  await settled();
}

const state = (id: string) => useContributions.getState().states[id];
const pluginLogs = (id: string) => errors.filter((e) => e[0] === `[plugin ${id}]`);

test.each([
  ['an activate export', 'exports.activate = (t) => { t.registerPage({ id: "p", title: "P" }); };'],
  ['a default function', 'module.exports.default = function (t) { t.registerPage({ id: "p", title: "P" }); };'],
  ['the default export\'s activate', 'exports.default = { activate: async (t) => { t.registerPage({ id: "p", title: "P" }); } };'],
  ['no activation, registering while it runs', 'Tarnwick.registerPage({ id: "p", title: "P" });'],
])('activation through %s', async (_n, code) => {
  await start([plugin('x')], { x: script(code) });
  expect(state('x')).toEqual({ status: 'loaded' });
  expect(useContributions.getState().pages.map((p) => [p.key, p.plugin, p.title])).toEqual([['x/p', 'x', 'P']]);
});

test('the module gets its four parameters and the sourceURL names the encoded id', async () => {
  await start([plugin('@s/a b')], {
    '@s/a b': script(`
      const R = require('react');
      if (typeof R.createElement !== 'function' || require('tarnwick') !== Tarnwick || exports !== module.exports) throw new Error('bad');
      if (require('react/jsx-dev-runtime').jsxDEV('b', {}, 'k').type !== 'b') throw new Error('jsxDEV');
      exports.activate = (t) => { if (t.apiVersion !== 1 || t.appVersion !== '1.2.0' || t.plugin.id !== '@s/a b') throw new Error('api'); };
      throw new Error(new Error().stack.includes('tarnwick-plugin://%40s%2Fa%20b/main.js') ? 'named' : 'unnamed');
    `),
  });
  // Chromium and jsdom's V8 both name eval'd code by its sourceURL.
  expect(state('@s/a b')).toEqual({ status: 'failed', error: 'named' });
});

test('a library the page does not offer fails the load and leaves none of its items', async () => {
  await start([plugin('x')], {
    x: script('Tarnwick.registerPage({ id: "p" }); Tarnwick.registerColumn({ id: "c", kinds: ["Pod"] }); const _ = require("lodash");'),
  });
  expect(state('x')).toEqual({ status: 'failed', error: 'Tarnwick does not provide "lodash": bundle it into the plugin' });
  const s = useContributions.getState();
  expect([s.pages, s.columns]).toEqual([[], []]);
  expect(pluginLogs('x')).toHaveLength(1);
});

test('an activation that rejects fails and cleans up; a register call without an id throws to the plugin', async () => {
  await start([plugin('x'), plugin('y')], {
    x: script('exports.activate = async (t) => { t.registerCommand({ id: "c", label: "C" }); throw new Error("boom"); };'),
    y: script(`exports.activate = (t) => {
      for (const v of [null, {}, { id: '' }, { id: 3 }]) {
        try { t.registerDetailsTab(v); } catch (e) { t.registerPage({ id: 'p' + e.message.length, title: e.message }); }
      }
    };`),
  });
  expect(state('x')).toEqual({ status: 'failed', error: 'boom' });
  expect(useContributions.getState().commands).toEqual([]);
  expect(useContributions.getState().pages.map((p) => p.title)).toEqual(['registerDetailsTab needs an id']);
});

test('registering a key again replaces the item and moves it to the end; the remover takes only its own item', async () => {
  await start([plugin('x')], {
    x: script(`exports.activate = (t) => {
      const off = t.registerPage({ id: 'a', title: 'first' });
      t.registerPage({ id: 'b', title: 'B' });
      t.registerPage({ id: 'a', title: 'later' });
      off();
    };`),
  });
  expect(useContributions.getState().pages.map((p) => `${p.key}:${p.title}`)).toEqual(['x/b:B', 'x/a:later']);
});

test('columns show only for the kinds they name; a throwing when hides its action and is logged once', async () => {
  await start([plugin('x')], {
    x: script(`exports.activate = (t) => {
      t.registerColumn({ id: 'none', title: 'None', value: () => 1 });
      t.registerColumn({ id: 'pod', title: 'Pod', kinds: ['Pod'], value: (o) => o.metadata.name.toUpperCase() });
      t.registerObjectAction({ id: 'bad', label: 'Bad', when: () => { throw new Error('no'); }, run() {} });
      t.registerObjectAction({ id: 'ok', label: 'OK', kinds: ['Pod'], when: (c) => c.object.metadata.name === 'web', run() {} });
    };`),
  });
  const cols: string[][] = [];
  function Probe({ kind }: { kind: string }) {
    cols.push(usePluginColumns(kind).map((c) => c.id));
    return null;
  }
  act(() => (root = createRoot(document.createElement('div'))).render(createElement('div', null, createElement(Probe, { kind: 'Pod' }), createElement(Probe, { kind: 'Node' }))));
  expect(cols).toEqual([['plugin/x/pod'], []]);
  const ctx = { cluster: 'a', gvr: { group: '', version: 'v1', resource: 'pods' }, kind: 'Pod', object: { metadata: { name: 'web' } } };
  for (let i = 0; i < 3; i++) expect(pluginActions(ctx).map((a) => a.label)).toEqual(['OK']);
  expect(pluginActions({ ...ctx, object: { metadata: { name: 'db' } } })).toEqual([]);
  expect(pluginLogs('x').map((e) => String(e[1]))).toEqual(['Error: no']);
  expect(appliesTo(useContributions.getState().actions[1], { ...ctx, kind: 'Node' })).toBe(false);
  // A value that throws gives an empty cell, logged once.
  let col: ReturnType<typeof usePluginColumns>[number] | undefined;
  function Take() {
    col = usePluginColumns('Pod')[0];
    return null;
  }
  act(() => root!.render(createElement(Take)));
  expect([col!.render!({ metadata: { name: 'web' } }, 0), col!.render!({}, 0), col!.value({}, 0)]).toEqual(['WEB', '', '']);
  expect(pluginLogs('x')).toHaveLength(2);
});

test('a failing run is logged and shows the plugin\'s failure toast', async () => {
  await start([plugin('x')], {
    x: script('exports.activate = (t) => { t.registerCommand({ id: "c", label: "Do it", keywords: ["k"], run: async (p) => { throw new Error("bad " + p.namespace); } }); };'),
  });
  const cmds = paletteCommands();
  expect(cmds.map((c) => [c.id, c.group, c.label, c.words])).toEqual([['plugin:x/c', 'Plugins', 'Do it', 'k']]);
  cmds[0].run();
  await vi.waitFor(() => expect(useToastStore.getState().toasts.map((t) => [t.title, t.detail])).toEqual([['x name failed', 'bad default']]));
});

test('page events: the four kinds in their order, a failing handler not stopping the others', async () => {
  await start([plugin('x'), plugin('y')], {
    x: script('exports.activate = (t) => { t.onEvent(() => { throw new Error("handler"); }); };'),
    y: script('globalThis.__events = []; exports.activate = (t) => { t.onEvent((e) => globalThis.__events.push(e)); };'),
  });
  const seen = (globalThis as unknown as { __events: unknown[] }).__events;
  const gvr = { group: '', version: 'v1', resource: 'pods' };
  const app = useApp.getState();
  app.setNamespace('kube-system');
  app.setSection('pods');
  app.openDetail({ gvr, kind: 'Pod', namespace: 'kube-system', name: 'web' }, true);
  app.setDetailTab('logs');
  app.activate('b');
  expect(seen).toEqual([
    { type: 'namespace-changed', cluster: 'a', namespace: 'kube-system' },
    { type: 'page-changed', cluster: 'a', page: 'pods' },
    { type: 'object-opened', cluster: 'a', gvr, kind: 'Pod', namespace: 'kube-system', name: 'web' },
    { type: 'cluster-changed', cluster: 'b' },
  ]);
  expect(pluginLogs('x')).toHaveLength(1);
});

const applyPlugin = script('exports.activate = (t) => { globalThis.__apply = (c, y, o) => t.k8s.apply(c, y, o); };');
const apply = (...a: unknown[]) => (globalThis as unknown as { __apply: (...a: unknown[]) => Promise<boolean> }).__apply(...a);

test('apply: refused on a read-only cluster without a plan, nothing to change, the production name to type', async () => {
  useApp.setState({ clusters: [cluster('a', { readOnly: true }), cluster('b'), cluster('prod', { name: 'Prod', production: true })] });
  const plans: unknown[] = [];
  rt = scriptedRuntime({
    'AppInfo.About': { version: '1' }, 'Plugins.List': () => list, 'Plugins.Source': () => applyPlugin, 'Plugins.Settings': {},
    'Kube.PlanApply': (c: unknown, y: unknown, ns: unknown) => {
      plans.push([c, ns]);
      return c === 'b' ? [{ action: 'unchanged', kind: 'ConfigMap', namespace: 'n', name: 'c' }] : [{ action: 'create', kind: 'ConfigMap', namespace: 'n', name: 'c', after: 'x' }];
    },
    'Kube.Apply': ['configmap/c created', 'done'],
  });
  await start([plugin('x')], {});
  expect(await apply('a', 'y')).toBe(false);
  expect(plans).toEqual([]);
  expect(await apply('b', 'y')).toBe(false);
  expect(useToastStore.getState().toasts.map((t) => [t.title, t.detail]).slice(-1)).toEqual([['Nothing to change', 'The cluster already has these objects as they are.']]);
  const done = apply('prod', 'y', { namespace: 'n' });
  await vi.waitFor(() => expect(useConfirmStore.getState().request).not.toBeNull());
  const r = useConfirmStore.getState().request!;
  expect([r.title, r.message, r.confirmLabel, r.typeToConfirm, r.diffs?.length]).toEqual(['x name: apply to the cluster?', 'x name asks to make these changes.', 'Apply', 'Prod', 1]);
  r.resolve({ ok: true, value: 'Prod', checked: false });
  expect(await done).toBe(true);
  expect(plans).toEqual([['b', ''], ['prod', 'n']]);
  expect(rt.named('Kube.Apply')).toEqual([['prod', 'y', 'n']]);
  expect(useToastStore.getState().toasts.slice(-1).map((t) => [t.title, t.detail])).toEqual([['Applied', 'configmap/c created\ndone']]);
});

test('two "plugins:changed" in a row are handled one after the other', async () => {
  await start([plugin('x', { source: 'dev' })], { x: script('Tarnwick.registerPage({ id: "p", title: "v1" });') });
  sources.x = script('Tarnwick.registerPage({ id: "p", title: "v2" });');
  rt.emit('plugins:changed', 'x');
  sources.x = script('Tarnwick.registerPage({ id: "p", title: "v3" });');
  rt.emit('plugins:changed', 'x');
  await settled();
  expect(rt.named('Plugins.Source').length).toBe(3);
  expect(useContributions.getState().pages.map((p) => p.title)).toEqual(['v3']);
});

test('a rebuild keeps the running build until the new one is compiled; one that does not compile leaves none', async () => {
  await start([plugin('x', { source: 'dev' })], { x: script('Tarnwick.registerPage({ id: "p", title: "v1" });') });
  const titles = () => useContributions.getState().pages.map((p) => p.title);
  let release = (_: string) => {};
  (sources as Record<string, unknown>).x = new Promise<string>((r) => { release = r; });
  rt.emit('plugins:changed', 'x');
  await new Promise((r) => setTimeout(r, 0));
  expect(rt.named('Plugins.List').length).toBe(2);
  expect(titles()).toEqual(['v1']);
  expect(state('x')?.status).toBe('loaded');
  release('Tarnwick.registerPage({ id: "p", title: "v2" });');
  await settled();
  expect(titles()).toEqual(['v2']);
  sources.x = 'Tarnwick.registerPage({ id: "p", title: "v3" ';
  rt.emit('plugins:changed', 'x');
  await settled();
  expect(titles()).toEqual([]);
  expect(state('x')?.status).toBe('failed');
  expect(pluginLogs('x').length).toBe(1);
});

test('turning a plugin off removes its page; its open section says the plugin is off; a crashing page shows its card', async () => {
  await start([plugin('x')], {
    x: script(`const { jsx } = require('react/jsx-runtime');
      let fail = true;
      globalThis.__heal = () => { fail = false; };
      exports.activate = (t) => {
        t.registerPage({ id: 'p', title: 'P', component: (ctx) => { if (fail) throw new Error('page broke'); return jsx('p', { children: 'ns ' + ctx.namespace }); } });
        return () => { globalThis.__cleaned = true; };
      };`),
  });
  useApp.getState().setSection('plugin:x/p');
  const el = document.createElement('div');
  const view = () => useApp.getState().views.a;
  const draw = () => act(() => (root ??= createRoot(el)).render(createElement(SectionSwitch, { cluster: cluster('a'), view: view() })));
  draw();
  expect(el.querySelector('.crash-title')?.textContent).toBe('x name crashed');
  (globalThis as unknown as { __heal: () => void }).__heal();
  act(() => (el.querySelector('button') as HTMLButtonElement).click());
  expect(el.textContent).toBe('ns default');
  list = [plugin('x', { enabled: false })];
  rt.emit('plugins:changed', '');
  await act(async () => settled());
  draw();
  expect(el.textContent).toContain("This page's plugin is off");
  expect(useContributions.getState().pages).toEqual([]);
  expect(useContributions.getState().states).toEqual({});
  expect((globalThis as unknown as { __cleaned: boolean }).__cleaned).toBe(true);
});
