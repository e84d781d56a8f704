// The plugin host: loads the enabled plugins' scripts into the page, one change at a time.
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import * as jsxRuntime from 'react/jsx-runtime';
import { create } from 'zustand';
import { AppInfo, Plugins, errorText, listen } from '../../lib/api';
import { mark } from '../../lib/marks';
import { useApp, type AppStore } from '../../lib/store';
import { removePlugin, setState, useContributions } from './contributions';
import { logPluginError } from './guard';
import { makeApi, useSettingsCache, type PageEvent } from './pluginApi';

export interface PluginRecord {
  id: string;
  name: string;
  version: string;
  description?: string;
  author?: string;
  homepage?: string;
  source: 'installed' | 'dev' | string;
  path: string;
  origin?: string;
  installedAt?: string;
  engine?: string;
  enabled: boolean;
  error?: string;
}

/** The host's plugin list as the dialog reads it. */
export const usePluginList = create<{ list: PluginRecord[]; loaded: boolean }>(() => ({ list: [], loaded: false }));

interface Loaded {
  token: object;
  dispose: () => void;
  cleanup?: () => unknown;
  deactivate?: () => unknown;
}

const loaded = new Map<string, Loaded>();
const handlers = new Set<{ plugin: string; fn: (e: PageEvent) => void }>();
let appVersion = '';
let queue: Promise<void> = Promise.resolve();
let stopWatching: (() => void) | null = null;

const wanted = (p: PluginRecord) => p.enabled && !p.error;

/** Runs a step after every earlier one; a failing step is logged and the next still runs. */
function enqueue(step: () => Promise<void>): Promise<void> {
  const next = queue.then(step).catch((e) => console.error('plugins:', errorText(e)));
  queue = next;
  return next;
}

async function readList(): Promise<PluginRecord[]> {
  const got = await Plugins.list();
  const list: PluginRecord[] = Array.isArray(got) ? got : [];
  usePluginList.setState({ list, loaded: true });
  useContributions.setState({ names: Object.fromEntries(list.map((p) => [p.id, p.name || p.id])) });
  return list;
}

export function synchronise(): Promise<void> {
  return enqueue(async () => {
    const list = await readList();
    const want = new Set(list.filter(wanted).map((p) => p.id));
    for (const id of [...loaded.keys()]) if (!want.has(id)) unload(id);
    for (const p of list) if (!want.has(p.id)) setState(p.id, null);
    const todo = list.filter((p) => want.has(p.id) && !loaded.has(p.id));
    // Fetched together; a large script is compiled once every source is in, since a compile on
    // the main thread holds up the transfers still coming (Chromium's socket is read there);
    // evaluated one after the other in the list's order.
    const sources = todo.map((p) => Promise.resolve().then(() => Plugins.source(p.id)));
    const arrived = Promise.allSettled(sources);
    const code = todo.map((p, i) => fetchCode(p.id, sources[i], arrived));
    for (let i = 0; i < todo.length; i++) await load(todo[i], code[i]);
  });
}

export function reload(id: string): Promise<void> {
  return enqueue(async () => {
    // The new build is fetched and compiled while the list is read; the running build stays
    // until then, so its page never shows as off in between. A plugin no longer wanted drops it.
    const code = fetchCode(id);
    const list = await readList();
    const p = list.find((x) => x.id === id);
    if (p && wanted(p)) await code.module.catch(() => undefined);
    unload(id);
    if (p && wanted(p)) await load(p, code);
    else setState(id, null);
  });
}

const providedText = (name: string) => `Tarnwick does not provide "${name}": bundle it into the plugin`;

function requireFor(api: unknown) {
  const dev = { Fragment: jsxRuntime.Fragment, jsxDEV: (type: unknown, props: unknown, key: unknown) => (jsxRuntime.jsx as (...a: unknown[]) => unknown)(type, props, key) };
  return (name: string) => {
    switch (name) {
      case 'react': return React;
      case 'react/jsx-runtime': return jsxRuntime;
      case 'react/jsx-dev-runtime': return dev;
      case 'react-dom': return ReactDOM;
      case 'tarnwick': return api;
      default: throw new Error(providedText(String(name)));
    }
  };
}

type ModuleFn = (module: { exports: unknown }, exports: unknown, require: (name: string) => unknown, api: unknown) => void;

/** Compiles a plugin's script as the body of its module function, running none of it. */
export function compile(id: string, script: string): ModuleFn {
  const text = `${script}\n//# sourceURL=tarnwick-plugin://${encodeURIComponent(id)}/main.js`;
  return new Function('module', 'exports', 'require', 'Tarnwick', text) as ModuleFn;
}

function run(fn: ModuleFn, api: unknown): unknown {
  const module: { exports: unknown } = { exports: {} };
  fn.call(undefined, module, module.exports, requireFor(api), api);
  return module.exports;
}

/** Evaluates a plugin's script as a CommonJS module; gives its exports. */
export function evaluate(id: string, script: string, api: unknown): unknown {
  return run(compile(id, script), api);
}

const isFn = (f: unknown): f is (...a: unknown[]) => unknown => typeof f === 'function';

export function entryPoints(exp: unknown): { activate?: (...a: unknown[]) => unknown; deactivate?: (...a: unknown[]) => unknown } {
  const e = (exp ?? {}) as Record<string, unknown>;
  const d = e.default as Record<string, unknown> | ((...a: unknown[]) => unknown) | undefined;
  const activate = isFn(e.activate) ? e.activate : isFn(d) ? d : d && isFn(d.activate) ? d.activate : undefined;
  const deactivate = isFn(e.deactivate) ? e.deactivate : d && typeof d === 'object' && isFn(d.deactivate) ? d.deactivate : undefined;
  return { activate, deactivate };
}

interface Code {
  module: Promise<ModuleFn>;
  settings: Promise<unknown>;
}

function fetchCode(id: string, source: Promise<unknown> = Promise.resolve().then(() => Plugins.source(id)), ready: Promise<unknown> = source): Code {
  // Compiled before its turn to run (compiling runs no plugin code), once `ready` says so.
  const module = source
    .then(async (t) => {
      mark('plugin:fetched', () => id);
      // A small script compiles in less time than it would hold the others up.
      if (ready !== source && String(t ?? '').length > 65536) {
        await ready;
        // Each in a task of its own, so the page still draws and answers between them.
        await new Promise((r) => setTimeout(r, 0));
      }
      const f = compile(id, String(t ?? ''));
      mark('plugin:compiled', () => id);
      return f;
    });
  // A failure the load never awaits (a plugin no longer wanted) is no unhandled rejection.
  module.catch(() => undefined);
  const settings = Promise.resolve().then(() => Plugins.settings(id)).catch(() => ({}));
  return { module, settings };
}

async function load(p: PluginRecord, code: Code = fetchCode(p.id)): Promise<void> {
  setState(p.id, { status: 'loading' });
  mark('plugin:loading', () => p.id);
  const token = {};
  const { api, dispose } = makeApi({ id: p.id, name: p.name, version: p.version }, appVersion, eventHandlers);
  const entry: Loaded = { token, dispose };
  loaded.set(p.id, entry);
  const current = () => loaded.get(p.id)?.token === token;
  try {
    const [fn, settings] = await Promise.all([code.module, code.settings]);
    useSettingsCache.setState({ [p.id]: settings && typeof settings === 'object' ? (settings as Record<string, unknown>) : {} });
    if (!current()) return;
    const exp = run(fn, api);
    const { activate, deactivate } = entryPoints(exp);
    entry.deactivate = deactivate;
    if (activate) {
      const r = await activate(api);
      if (isFn(r)) entry.cleanup = r;
    }
    if (current()) {
      setState(p.id, { status: 'loaded' });
      mark('plugin:loaded', () => p.id);
    }
  } catch (e) {
    logPluginError(p.id, e);
    if (current()) unload(p.id);
    setState(p.id, { status: 'failed', error: errorText(e) });
  }
}

function unload(id: string) {
  const l = loaded.get(id);
  if (!l) return;
  loaded.delete(id);
  for (const f of [l.cleanup, l.deactivate]) {
    if (!f) continue;
    try {
      const r = f();
      if (r && typeof (r as Promise<unknown>).catch === 'function') (r as Promise<unknown>).catch((e) => logPluginError(id, e));
    } catch (e) {
      logPluginError(id, e);
    }
  }
  l.dispose();
  removePlugin(id);
}

const eventHandlers = {
  add(plugin: string, fn: (e: PageEvent) => void) {
    const h = { plugin, fn };
    handlers.add(h);
    return () => void handlers.delete(h);
  },
};

function top(s: AppStore) {
  const v = s.active ? s.views[s.active] : undefined;
  return v?.details[v.details.length - 1];
}

/** The page events one change of the app store gives, in their order. */
export function pageEvents(next: AppStore, prev: AppStore): PageEvent[] {
  if (next.active !== prev.active) return [{ type: 'cluster-changed', cluster: next.active }];
  const cluster = next.active;
  if (!cluster) return [];
  const a = next.views[cluster];
  const b = prev.views[cluster];
  const out: PageEvent[] = [];
  if (!a) return out;
  if (a.namespace !== (b?.namespace ?? a.namespace)) out.push({ type: 'namespace-changed', cluster, namespace: a.namespace });
  if (b && a.section !== b.section) out.push({ type: 'page-changed', cluster, page: a.section });
  const t = top(next);
  const u = top(prev);
  if (t && (!u || t.kind !== u.kind || t.name !== u.name || t.namespace !== u.namespace)) {
    out.push({ type: 'object-opened', cluster, gvr: t.gvr, kind: t.kind, namespace: t.namespace, name: t.name });
  }
  return out;
}

function deliver(events: PageEvent[]) {
  for (const ev of events) {
    for (const h of [...handlers]) {
      try {
        h.fn(ev);
      } catch (e) {
        logPluginError(h.plugin, e);
      }
    }
  }
}

/** Starts the host once the page has its clusters. */
export async function startPluginHost(): Promise<void> {
  if (stopWatching) return;
  const offStore = useApp.subscribe((next, prev) => {
    if (handlers.size === 0) return;
    deliver(pageEvents(next, prev));
  });
  const offEvent = listen<string>('plugins:changed', (id) => {
    mark('plugins:changed', () => String(id));
    if (typeof id === 'string' && id !== '') void reload(id);
    else void synchronise();
  });
  stopWatching = () => {
    offStore();
    offEvent();
  };
  try {
    const about = await AppInfo.about();
    appVersion = typeof about?.version === 'string' ? about.version : '';
  } catch {
    appVersion = '';
  }
  await synchronise();
}

/** Stops the host and unloads every plugin (the page units start afresh). */
export async function stopPluginHost(): Promise<void> {
  await queue;
  stopWatching?.();
  stopWatching = null;
  for (const id of [...loaded.keys()]) unload(id);
  handlers.clear();
  usePluginList.setState({ list: [], loaded: false }, true);
}

export const settled = () => queue;
