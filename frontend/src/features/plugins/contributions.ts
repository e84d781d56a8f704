// What the enabled plugins added to the page, for the views to read.
import { create } from 'zustand';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type PluginFn = (...args: any[]) => any;

export interface Stored {
  id: string;
  plugin: string;
  key: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  [field: string]: any;
}

export interface ObjectItem extends Stored { kinds?: string[]; when?: PluginFn }
export interface ColumnItem extends Stored { title?: string; kinds?: string[]; align?: 'right'; width?: string; mono?: boolean; value?: PluginFn; render?: PluginFn }

export const listNames = [
  'pages', 'detailsTabs', 'detailsSections', 'actions', 'columns', 'commands', 'titleBar', 'overviewCards', 'settings',
] as const;
export type ListName = (typeof listNames)[number];

export interface LoadState {
  status: 'loading' | 'loaded' | 'failed';
  error?: string;
}

export type Contributions = Record<ListName, Stored[]> & {
  states: Record<string, LoadState>;
  names: Record<string, string>;
};

const empty = (): Contributions => ({
  pages: [], detailsTabs: [], detailsSections: [], actions: [], columns: [], commands: [], titleBar: [], overviewCards: [], settings: [],
  states: {}, names: {},
});

export const useContributions = create<Contributions>(() => empty());

export function resetContributions() {
  useContributions.setState(empty(), true);
}

/** Adds an item; one with the same key is replaced, the new one going last. */
export function addItem(list: ListName, item: Stored) {
  useContributions.setState((s) => ({ [list]: [...s[list].filter((x) => x.key !== item.key), item] }));
}

/** Removes exactly this item (a later item with its key stays). */
export function removeItem(list: ListName, item: Stored) {
  useContributions.setState((s) => (s[list].includes(item) ? { [list]: s[list].filter((x) => x !== item) } : {}));
}

export function removePlugin(plugin: string) {
  const s = useContributions.getState();
  const next: Partial<Contributions> = {};
  for (const l of listNames) if (s[l].some((x) => x.plugin === plugin)) next[l] = s[l].filter((x) => x.plugin !== plugin);
  useContributions.setState(next);
}

export function setState(plugin: string, state: LoadState | null) {
  useContributions.setState((s) => {
    const states = { ...s.states };
    if (state) states[plugin] = state;
    else delete states[plugin];
    return { states };
  });
}

export const pluginName = (s: Contributions, plugin: string) => s.names[plugin] || plugin;
