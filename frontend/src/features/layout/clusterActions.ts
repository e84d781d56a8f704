// What the cluster menu (rail, home cards) and the offline bar do.
import { Clusters } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { forgetDiscovery } from '../../lib/k8s/resolver';
import { watchCache } from '../../lib/k8s/lists';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';

const app = () => useApp.getState();

export async function reconnect(c: Cluster) {
  await Clusters.reconnect(c.id).catch(() => {});
  forgetDiscovery(c.id);
  watchCache.restartCluster(c.id);
  await app().checkStatus(c.id);
}

export async function hide(c: Cluster) {
  try {
    await Clusters.setHidden(c.id, true);
  } catch (e) {
    toast.error('Could not hide', e);
    return;
  }
  if (app().active === c.id) app().activate(null);
  await app().refresh().catch(() => {});
}

export async function show(c: Cluster) {
  try {
    await Clusters.setHidden(c.id, false);
  } catch (e) {
    toast.error('Could not show', e);
    return;
  }
  await app().refresh().catch(() => {});
  void app().checkStatus(c.id);
}

export function removeMessage(c: Cluster): string {
  if (c.sourceKind === 'stored') return 'Its kubeconfig, which was added in the app, is deleted.';
  return `The app stops showing it. ${c.sourceKind === 'default' ? 'Your kubeconfig' : c.source} is not changed.`;
}

export async function remove(c: Cluster) {
  const a = await ask({ title: `Remove ${c.name}?`, message: removeMessage(c), confirmLabel: 'Remove', danger: true });
  if (!a.ok) return;
  try {
    await Clusters.remove(c.id);
  } catch (e) {
    toast.error('Could not remove', e);
    return;
  }
  if (app().active === c.id) app().activate(null);
  await app().refresh().catch(() => {});
}

export async function reorder(ids: string[]) {
  const byId = new Map(app().clusters.map((c) => [c.id, c]));
  app().setClusters(ids.map((id) => byId.get(id)!).filter(Boolean));
  try {
    await Clusters.reorder(ids);
    await app().refresh();
  } catch {
    // The rail keeps the dragged order until the list is next refreshed.
  }
}

export async function markProduction(c: Cluster) {
  try {
    await Clusters.update(c.id, {
      alias: c.name !== c.context ? c.name : '',
      color: c.color ?? '',
      hidden: c.hidden,
      production: true,
      readOnly: c.readOnly,
      agent: c.agent ?? '',
    });
  } catch (e) {
    toast.error('Could not update the cluster', e);
    return;
  }
  await app().refresh().catch(() => {});
}

export async function openSnapshot() {
  let opened: Cluster[];
  try {
    opened = (await Clusters.openSnapshot()) ?? [];
  } catch (e) {
    toast.error('Could not open the snapshot', e);
    return;
  }
  if (!opened.length) return;
  await app().refresh().catch(() => {});
  app().activate(opened[0].id);
  toast.ok(opened.length === 1 ? `Opened the snapshot of ${opened[0].name}` : `Opened ${opened.length} snapshots`);
}
