// The page's central store: clusters, the active cluster, one view per cluster, connection
// status, theme and the open dialog.
import { create } from 'zustand';
import { Clusters, errorText } from './api';
import { toast } from './toast';
import type { Cluster, ClusterStatus, SourceError } from './records';
import type { GVR } from './k8s/types';

export interface DetailEntry {
  gvr: GVR;
  kind: string;
  namespace: string;
  name: string;
  tab?: string;
}

export interface View {
  section: string;
  namespace: string;
  details: DetailEntry[];
  filter: string;
}

export type Status = ClusterStatus & { checking?: boolean };

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type DialogRequest = { kind: string; [param: string]: any };

export type Theme = 'light' | 'dark' | 'system';

export interface AppStore {
  loaded: boolean;
  clusters: Cluster[];
  sourceErrors: SourceError[];
  active: string | null;
  views: Record<string, View>;
  savedNamespaces: Record<string, string>;
  status: Record<string, Status>;
  theme: string;
  dialog: DialogRequest | null;

  load(): Promise<void>;
  refresh(): Promise<void>;
  activate(id: string | null): void;
  checkStatus(id: string): Promise<void>;
  setSection(section: string): void;
  setNamespace(ns: string): void;
  setFilter(text: string): void;
  openDetail(entry: DetailEntry, reset?: boolean): void;
  setDetailTab(tab: string): void;
  backDetail(): void;
  closeDetail(): void;
  openDialog(d: DialogRequest | null): void;
  setTheme(t: string): void;
  /** Replaces the cluster list at once (the rail's drag order before the back end confirms it). */
  setClusters(list: Cluster[]): void;
}

export const freshView = (namespace = ''): View => ({ section: 'overview', namespace, details: [], filter: '' });


export const useApp = create<AppStore>((set, get) => {
  const updateView = (fn: (v: View) => View) => {
    const { active, views } = get();
    if (!active) return;
    const v = views[active] ?? freshView();
    set({ views: { ...views, [active]: fn(v) } });
  };

  return {
    loaded: false,
    clusters: [],
    sourceErrors: [],
    active: null,
    views: {},
    savedNamespaces: {},
    status: {},
    theme: 'system',
    dialog: null,

    async load() {
      const [list, state] = await Promise.all([Clusters.list(), Clusters.state()]);
      set({
        clusters: list?.clusters ?? [],
        sourceErrors: list?.errors ?? [],
        savedNamespaces: { ...(state?.namespaces ?? {}) },
        theme: state?.theme || 'system',
        loaded: true,
      });
      const activeId = state?.active;
      const c = activeId ? get().clusters.find((x) => x.id === activeId) : undefined;
      if (c && !c.hidden) get().activate(c.id);
      for (const x of get().clusters) if (!x.hidden) void get().checkStatus(x.id);
    },

    async refresh() {
      const list = await Clusters.list();
      set({ clusters: list?.clusters ?? [], sourceErrors: list?.errors ?? [] });
    },

    activate(id) {
      if (id) {
        const { views, savedNamespaces, clusters } = get();
        if (!views[id]) {
          const c = clusters.find((x) => x.id === id);
          const ns = id in savedNamespaces ? savedNamespaces[id] : (c?.namespace ?? '');
          set({ views: { ...views, [id]: freshView(ns) } });
        }
      }
      set({ active: id });
      Promise.resolve()
        .then(() => Clusters.setActive(id ?? ''))
        .catch(() => {});
      if (id && !get().status[id]?.ok) void get().checkStatus(id);
    },

    async checkStatus(id) {
      set({ status: { ...get().status, [id]: { ...get().status[id], ok: get().status[id]?.ok ?? false, checking: true } } });
      try {
        const r: ClusterStatus = await Clusters.test(id);
        set({ status: { ...get().status, [id]: { ...r, checking: false } } });
      } catch (e) {
        set({ status: { ...get().status, [id]: { ok: false, error: errorText(e), checking: false } } });
      }
    },

    setSection(section) {
      updateView((v) => ({ ...v, section, details: [], filter: '' }));
    },

    setNamespace(ns) {
      const { active } = get();
      if (!active) return;
      updateView((v) => ({ ...v, namespace: ns }));
      set({ savedNamespaces: { ...get().savedNamespaces, [active]: ns } });
      Promise.resolve()
        .then(() => Clusters.setNamespace(active, ns))
        .catch(() => {});
    },

    setFilter(text) {
      updateView((v) => ({ ...v, filter: text }));
    },

    openDetail(entry, reset) {
      updateView((v) => ({ ...v, details: reset ? [entry] : [...v.details, entry] }));
    },

    setDetailTab(tab) {
      updateView((v) =>
        v.details.length ? { ...v, details: [...v.details.slice(0, -1), { ...v.details[v.details.length - 1], tab }] } : v,
      );
    },

    backDetail() {
      updateView((v) => ({ ...v, details: v.details.slice(0, -1) }));
    },

    closeDetail() {
      updateView((v) => ({ ...v, details: [] }));
    },

    openDialog(d) {
      set({ dialog: d });
    },

    setTheme(t) {
      set({ theme: t });
      Promise.resolve()
        .then(() => Clusters.setTheme(t))
        .catch((e) => toast.error('Could not change the theme', e));
    },

    setClusters(list) {
      set({ clusters: list });
    },
  };
});

const noView: View = Object.freeze(freshView()) as View;

export const selectView = (s: AppStore): View | null => (s.active ? (s.views[s.active] ?? noView) : null);

export const selectCluster = (s: AppStore): Cluster | null =>
  (s.active && s.clusters.find((c) => c.id === s.active)) || null;
