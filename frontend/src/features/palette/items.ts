// The palette's items, gathered afresh from the store and the shared lists.
import { AppInfo } from '../../lib/api';
import { catalog, defByKey } from '../../lib/k8s/catalog';
import type { KObj } from '../../lib/k8s/types';
import { isWatched, toggleAssistant, toggleWatch, type WatchTarget } from '../../lib/neighbours';
import type { Stack } from '../stacks/types';
import type { PaletteItem } from '../../lib/palette';
import type { AppStore } from '../../lib/store';
import { openSnapshot } from '../layout/clusterActions';

export interface PaletteInputs {
  app: AppStore;
  mod: string;
  namespaces: string[];
  objects: { def: string; items: KObj[] }[];
  stacks: Pick<Stack, 'id' | 'name' | 'category' | 'tags'>[];
  targets: WatchTarget[];
}

export function buildItems({ app, mod, namespaces, objects, stacks, targets }: PaletteInputs): PaletteItem[] {
  const items: PaletteItem[] = [];
  const add = (group: string, label: string, run: () => void, hint?: string, words?: string) =>
    items.push({ id: `${group}|${label}|${items.length}`, group, label, run, hint, words });
  const dlg = (kind: string, p: Record<string, unknown> = {}) => () => app.openDialog({ kind, ...p });

  app.clusters.filter((c) => !c.hidden).forEach((c, i) =>
    add('Clusters', c.name, () => app.activate(c.id), i < 9 ? `${mod}${i + 1}` : c.server, `${c.context} ${c.server}`));
  add('Clusters', 'All clusters', () => app.activate(null));
  add('Clusters', 'Add a cluster…', dlg('add'));
  add('Clusters', 'Open a namespace snapshot…', () => void openSnapshot(), undefined, 'tarnwick file import share offline');
  add('Clusters', 'Kubeconfig health…', dlg('health'), undefined, 'certificate expire token plugin duplicate');

  add('App', 'Ask the assistant…', () => toggleAssistant(true), `${mod}J`, 'ai chat claude help explain');
  add('App', 'Assistant settings…', dlg('assistant-settings'), undefined, 'ai claude foundry azure vertex google gcloud api key');
  add('App', 'AI agents (MCP)…', dlg('agents'), undefined, 'mcp claude codex cursor ai agent');
  add('App', 'Plugins…', dlg('plugins'), undefined, 'plugin extension addon install');
  add('App', 'Check for updates…', () => void AppInfo.checkForUpdates().catch(() => {}), undefined, 'update version upgrade');

  const cur = (t: string) => (app.theme === t ? 'current' : undefined);
  add('Appearance', 'Light mode', () => app.setTheme('light'), cur('light'), 'theme');
  add('Appearance', 'Dark mode', () => app.setTheme('dark'), cur('dark'), 'theme');
  add('Appearance', 'Match system appearance', () => app.setTheme('system'), cur('system'), 'theme auto');

  const c = app.active ? app.clusters.find((x) => x.id === app.active) : undefined;
  if (c) {
    const N = app.views[c.id]?.namespace ?? '';
    const snapshot = c.sourceKind === 'snapshot';
    const go = (key: string) => () => app.setSection(key);
    add('Clusters', 'Settings of this cluster…', dlg('settings', { cluster: c.id }));
    const watched = isWatched(targets, c.id, N);
    add('App', watched ? `Stop watching ${N || 'this cluster'}` : `Watch ${N || 'this cluster'} for problems`,
      () => void toggleWatch(c.id, N, c.name), undefined, 'watchlist notifications alerts monitor');
    add('Go to', 'Overview', go('overview'));
    add('Go to', 'Changes', go('changes'), undefined, 'timeline history what changed diff');
    add('Go to', 'Map', go('map'), undefined, 'resource map graph topology relations');
    add('Go to', 'Runbooks', go('runbooks'), undefined, 'runbook playbook notes procedure');
    add('App', 'Write a runbook…', dlg('runbook', N ? { target: { namespace: N } } : {}), undefined, 'runbook playbook notes');
    if (!snapshot) {
      add('App', N ? `Take a snapshot of ${N}…` : 'Take a snapshot of a namespace…', dlg('snapshot', { cluster: c.id, namespace: N }),
        undefined, 'export tarnwick file share offline');
    }
    add('Go to', 'Helm releases', go('helm'), undefined, 'helm charts releases rollback');
    add('Go to', 'Stacks', go('stacks'), undefined, 'stacks install catalog logging monitoring database templates');
    if (!snapshot) {
      for (const s of stacks) {
        add('Stacks', `Run ${s.name}…`, dlg('stack', { cluster: c.id, stack: s.id }), s.category,
          ['install stack', s.category ?? '', ...(s.tags ?? [])].join(' '));
      }
    }
    for (const d of catalog) add('Go to', d.title, go(d.key), d.group, d.kind);
    add('Namespaces', 'All namespaces', () => app.setNamespace(''));
    for (const n of namespaces) add('Namespaces', n, () => app.setNamespace(n), 'namespace');
    for (const { def: key, items: list } of objects) {
      const d = defByKey(key)!;
      for (const o of list) {
        const ns = o?.metadata?.namespace ?? '';
        const name = o?.metadata?.name ?? '';
        add('Objects', name, () => app.openDetail({ gvr: d.gvr, kind: d.kind, namespace: ns, name }, true), `${d.kind} · ${ns}`);
      }
    }
  }
  return items;
}
