// The object a plugin gets as `Tarnwick`: registration, cluster and page access, settings, UI.
import type { ReactNode } from 'react';
import { useSyncExternalStore } from 'react';
import { create } from 'zustand';
import { Kube, Plugins, errorText } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { formatAge, formatBytes, formatCores, parseQuantity } from '../../lib/k8s/format';
import { useList } from '../../lib/k8s/lists';
import { podStatus } from '../../lib/k8s/status';
import type { GVR, KObj } from '../../lib/k8s/types';
import type { ObjectDiff } from '../../lib/records';
import { selectCluster, selectView, useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Button, IconButton } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Tabs } from '../../ui/Tabs';
import { Badge, Card, EmptyState, ErrorBox, Field, KeyValue, LabelChips, Meter, Spinner, StatusDot } from '../../ui/bits';
import { Markdown } from '../markdown/Markdown';
import { Table } from '../lists/Table';
import { deleteFlow, productionName, readOnlyGuard } from '../lists/flows';
import { openObject as openNamed } from '../../lib/neighbours';
import { addItem, removeItem, useContributions, type ListName, type Stored } from './contributions';
import { logPluginError, type PageContext } from './guard';

export interface PluginInfo {
  id: string;
  name: string;
  version: string;
}

/** The settings cache: per plugin, the last settings read or saved. */
export const useSettingsCache = create<Record<string, Record<string, unknown>>>(() => ({}));
const noSettings = Object.freeze({}) as Record<string, unknown>;

export type PageEvent = Record<string, unknown> & { type: string };
export interface EventHandlers {
  add(plugin: string, fn: (e: PageEvent) => void): () => void;
}

export function PluginPage({ title, subtitle, actions, children }: { title?: ReactNode; subtitle?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <div className="plugin-page">
      <div className="plugin-page-head">
        <div>
          <h1 className="page-title">{title}</h1>
          {subtitle && <div className="small muted">{subtitle}</div>}
        </div>
        <div className="grow" />
        {actions}
      </div>
      {children}
    </div>
  );
}

const ui = {
  Button, IconButton, Badge, Dot: StatusDot, Card, Empty: EmptyState, ErrorBox, Spinner, Tabs, KV: KeyValue, Labels: LabelChips,
  Meter, Field, Modal, Markdown, Page: PluginPage,
  Table: ({ items, columns, defaultSort, onOpen }: { items: KObj[]; columns: never[]; defaultSort?: string; onOpen?: (o: KObj) => void }) => (
    <Table items={items ?? []} columns={columns ?? []} defaultSort={defaultSort} onOpen={onOpen ?? (() => {})} />
  ),
};

export function pageContext(): PageContext {
  const s = useApp.getState();
  return { cluster: s.active ?? '', namespace: selectView(s)?.namespace ?? '' };
}

function usePageContext(): PageContext {
  const cluster = useApp((s) => s.active ?? '');
  const namespace = useApp((s) => selectView(s)?.namespace ?? '');
  // A fresh object only when a part changes, so plugin effects keyed on it stay quiet.
  return usePair(cluster, namespace);
}

const pairs = new Map<string, PageContext>();
function usePair(cluster: string, namespace: string): PageContext {
  const k = `${cluster}\n${namespace}`;
  let v = pairs.get(k);
  if (!v) {
    if (pairs.size > 64) pairs.clear();
    pairs.set(k, (v = { cluster, namespace }));
  }
  return v;
}

function summary(c: ReturnType<typeof selectCluster>) {
  if (!c) return null;
  return { id: c.id, name: c.name, context: c.context, server: c.server, production: c.production, readOnly: c.readOnly, snapshot: c.sourceKind === 'snapshot' };
}

const summaries = new WeakMap<object, ReturnType<typeof summary>>();
function useClusterSummary() {
  const c = useApp(selectCluster);
  if (!c) return null;
  let s = summaries.get(c);
  if (!s) summaries.set(c, (s = summary(c)));
  return s;
}

interface Made {
  api: Record<string, unknown>;
  dispose: () => void;
}

export function makeApi(info: PluginInfo, appVersion: string, events: EventHandlers): Made {
  const removers = new Set<() => void>();
  let disposed = false;
  const track = (off: () => void) => {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      removers.delete(once);
      off();
    };
    if (disposed) once();
    else removers.add(once);
    return once;
  };

  const wrapRun = (run: unknown) => async (...args: unknown[]) => {
    if (typeof run !== 'function') return;
    try {
      await run(...args);
    } catch (e) {
      logPluginError(info.id, e);
      toast.error(`${useContributions.getState().names[info.id] || info.name} failed`, e);
    }
  };

  const register = (fnName: string, list: ListName, wrap?: boolean) => (item: unknown) => {
    const it = item as Record<string, unknown> | null;
    if (!it || typeof it !== 'object' || typeof it.id !== 'string' || it.id === '') throw new Error(`${fnName} needs an id`);
    const stored: Stored = { ...it, id: it.id, plugin: info.id, key: `${info.id}/${it.id}` };
    if (wrap) stored.run = wrapRun(it.run);
    if (disposed) return () => {};
    addItem(list, stored);
    return track(() => removeItem(list, stored));
  };

  const k8s = {
    useList: (cluster: string, gvr: GVR, namespace = '') => useList(cluster, gvr, namespace),
    list: (cluster: string, gvr: GVR, namespace = '') => Kube.list(cluster, gvr, namespace),
    get: (cluster: string, gvr: GVR, namespace: string, name: string) => Kube.get(cluster, gvr, namespace, name),
    request: (cluster: string, path: string) => Kube.request(cluster, path),
    resources: (cluster: string) => Kube.resources(cluster),
    async apply(cluster: string, yaml: string, options?: { namespace?: string; title?: string }): Promise<boolean> {
      if (readOnlyGuard(cluster)) return false;
      const ns = options?.namespace ?? (useApp.getState().views[cluster]?.namespace ?? '');
      const plan: ObjectDiff[] = (await Kube.planApply(cluster, yaml, ns)) ?? [];
      if (plan.every((d) => d.action === 'unchanged')) {
        toast.info('Nothing to change', 'The cluster already has these objects as they are.');
        return false;
      }
      const a = await ask({
        title: options?.title || `${info.name}: apply to the cluster?`,
        message: `${info.name} asks to make these changes.`,
        confirmLabel: 'Apply',
        diffs: plan,
        typeToConfirm: productionName(cluster),
      });
      if (!a.ok) return false;
      const lines = await Kube.apply(cluster, yaml, ns);
      toast.ok('Applied', Array.isArray(lines) ? lines.join('\n') : undefined);
      return true;
    },
    async remove(cluster: string, gvr: GVR, kind: string, objects: KObj[]) {
      return (await deleteFlow(cluster, gvr, kind, objects ?? [])).deleted;
    },
    async can(cluster: string, verb: string, gvr: GVR, namespace = '') {
      const r = await Kube.can(cluster, [{ verb, group: gvr?.group ?? '', resource: gvr?.resource ?? '', namespace }]);
      return Array.isArray(r) && r.length > 0 ? !!r[0] : true;
    },
    age: (t: string) => formatAge(t, Date.now()),
    podStatus: (pod: KObj) => podStatus(pod).reason,
    parseQuantity,
    formatBytes,
    formatCores,
  };

  const app = {
    useContext: usePageContext,
    useCluster: useClusterSummary,
    clusters: () => useApp.getState().clusters.filter((c) => !c.hidden).map(summary),
    openObject(cluster: string, t: { gvr: GVR; kind: string; namespace?: string; name: string; tab?: string }) {
      const s = useApp.getState();
      if (!t) return;
      if (s.active !== cluster) s.activate(cluster);
      if (!t.gvr) {
        void openNamed({ cluster, kind: t.kind, namespace: t.namespace, name: t.name });
        return;
      }
      useApp.getState().openDetail({ gvr: t.gvr, kind: t.kind, namespace: t.namespace ?? '', name: t.name, ...(t.tab ? { tab: t.tab } : {}) }, true);
    },
    openPage(id: string) {
      const s = useApp.getState();
      if (!s.active) return;
      const mine = useContributions.getState().pages.find((p) => p.plugin === info.id && p.id === id);
      s.setSection(mine ? `plugin:${mine.key}` : id);
    },
    toast: { ok: toast.ok, info: toast.info, error: toast.error },
    async confirm(o: { title: string; message?: string; confirmLabel?: string; danger?: boolean; typeToConfirm?: string }) {
      return (await ask({ title: o?.title ?? '', message: o?.message, confirmLabel: o?.confirmLabel ?? 'OK', danger: o?.danger, typeToConfirm: o?.typeToConfirm })).ok;
    },
    openURL: (address: string) => Kube.openURL(address),
    copy: (text: string) => navigator.clipboard.writeText(text),
  };

  const subscribeSettings = (fn: () => void) => useSettingsCache.subscribe(fn);
  const settings = {
    get: () => useSettingsCache.getState()[info.id] ?? {},
    useSettings: () => useSyncExternalStore(subscribeSettings, () => useSettingsCache.getState()[info.id] ?? noSettings),
    async save(obj: Record<string, unknown>) {
      try {
        await Plugins.saveSettings(info.id, obj);
      } catch (e) {
        throw new Error(errorText(e));
      }
      useSettingsCache.setState({ [info.id]: obj });
    },
  };

  const api: Record<string, unknown> = {
    apiVersion: 1,
    appVersion,
    plugin: { id: info.id, name: info.name, version: info.version },
    registerPage: register('registerPage', 'pages'),
    registerDetailsTab: register('registerDetailsTab', 'detailsTabs'),
    registerDetailsSection: register('registerDetailsSection', 'detailsSections'),
    registerObjectAction: register('registerObjectAction', 'actions', true),
    registerColumn: register('registerColumn', 'columns'),
    registerCommand: register('registerCommand', 'commands', true),
    registerTitleBarAction: register('registerTitleBarAction', 'titleBar'),
    registerOverviewCard: register('registerOverviewCard', 'overviewCards'),
    registerSettings: (component: unknown) => register('registerSettings', 'settings')({ id: 'settings', component }),
    onEvent: (handler: unknown) => {
      if (typeof handler !== 'function') return () => {};
      if (disposed) return () => {};
      return track(events.add(info.id, handler as (e: PageEvent) => void));
    },
    k8s, app, settings, ui,
  };

  return {
    api,
    dispose() {
      disposed = true;
      for (const off of [...removers]) off();
    },
  };
}
