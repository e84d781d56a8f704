// The kubeconfig health store: the last answer of `Clusters.Health`, the rows of the health
// dialog (with a "Not reachable" row made from the connection status) and the one-time toast
// about credentials that expire.
import { create } from 'zustand';
import { Clusters } from '../../lib/api';
import { formatAge } from '../../lib/k8s/format';
import { modLabel } from '../../lib/clusters';
import type { Cluster } from '../../lib/records';
import { useApp, type Status } from '../../lib/store';
import { toast } from '../../lib/toast';

export interface HealthIssue {
  level: 'bad' | 'warn' | 'info' | string;
  text: string;
  fix?: string;
}

export interface ClusterHealth {
  id: string;
  issues: HealthIssue[];
  lastSeen?: string;
}

interface HealthState {
  list: ClusterHealth[] | null;
  warned: boolean;
}

export const useHealth = create<HealthState>(() => ({ list: null, warned: false }));

const rank = (level: string) => (level === 'bad' ? 0 : level === 'warn' ? 1 : 2);

export const problems = (issues: readonly HealthIssue[]) => issues.filter((i) => i.level === 'bad' || i.level === 'warn');

export function healthOf(list: readonly ClusterHealth[] | null, id: string): ClusterHealth | undefined {
  return list?.find((h) => h.id === id);
}

/** Visible clusters whose credentials expire soon or did. */
export function expiringCount(clusters: readonly Cluster[], list: readonly ClusterHealth[]): number {
  return clusters.filter(
    (c) => !c.hidden && (healthOf(list, c.id)?.issues ?? []).some((i) => i.level !== 'info' && i.text.includes('expire')),
  ).length;
}

// Calls may answer out of order: only an answer newer than the stored one replaces it.
let issued = 0;
let stored = 0;

/** Loads the list; a failure is ignored. */
export async function loadHealth(): Promise<void> {
  const mine = ++issued;
  let list: ClusterHealth[];
  try {
    const r = await Clusters.health();
    list = Array.isArray(r) ? r : [];
  } catch {
    return;
  }
  if (mine < stored) return;
  stored = mine;
  useHealth.setState({ list });
  if (useHealth.getState().warned) return;
  useHealth.setState({ warned: true });
  const n = expiringCount(useApp.getState().clusters, list);
  if (n > 0) toast.info(`Credentials of ${n} cluster${n > 1 ? 's' : ''} expire soon or did`, `Open Kubeconfig health, in ${modLabel()} K, to see which.`);
}

export interface HealthRow {
  cluster: Cluster;
  issues: HealthIssue[];
}

/** The first issue of a cluster that cannot be reached now, or none. */
export function reachIssue(status: Status | undefined, lastSeen: string | undefined, now: number): HealthIssue | null {
  if (!status || status.ok || status.checking || !status.error) return null;
  const text = lastSeen
    ? `Not reachable now; last reached ${formatAge(lastSeen, now)} ago`
    : 'Not reachable, and never reached from Tarnwick';
  return { level: 'bad', text, fix: status.error };
}

/** The dialog's rows: visible clusters with issues, worst level first, store order otherwise. */
export function healthRows(
  clusters: readonly Cluster[],
  list: readonly ClusterHealth[],
  status: Record<string, Status>,
  now: number,
): HealthRow[] {
  const rows: HealthRow[] = [];
  for (const c of clusters) {
    if (c.hidden) continue;
    const h = healthOf(list, c.id);
    const reach = reachIssue(status[c.id], h?.lastSeen, now);
    const issues = [...(reach ? [reach] : []), ...(h?.issues ?? [])];
    if (issues.length) rows.push({ cluster: c, issues });
  }
  const worst = (r: HealthRow) => Math.min(...r.issues.map((i) => rank(i.level)));
  // Array.prototype.sort is stable.
  return rows.sort((a, b) => worst(a) - worst(b));
}
