// The Helm view's logic without React: records, filter, tones and the rollback wording.
import type { Tone } from '../../lib/k8s/types';
import type { Cluster, ObjectDiff } from '../../lib/records';

export interface HelmRelease {
  name: string;
  namespace: string;
  revision: number;
  status: string;
  chart: string;
  chartVersion: string;
  appVersion: string;
  updated: string;
  description: string;
  icon?: string;
}

export interface HelmRevision {
  revision: number;
  status: string;
  chartVersion: string;
  appVersion: string;
  updated: string;
  description: string;
}

export interface HelmObject {
  apiVersion: string;
  kind: string;
  namespace: string;
  name: string;
}

export interface HelmReleaseDetail extends HelmRelease {
  values: string;
  allValues: string;
  manifest: string;
  notes: string;
  objects: HelmObject[];
  history: HelmRevision[];
}

export interface HelmRollbackPlan {
  diffs: ObjectDiff[];
  removed: string[];
  helmMissing: boolean;
}

export const NO_VALUES = "# No values were given: the chart's defaults apply.\n";

export function passesFilter(r: HelmRelease, filter: string): boolean {
  const q = filter.toLowerCase();
  if (!q) return true;
  return [r.name, r.namespace, r.chart, r.status].join(' ').toLowerCase().includes(q);
}

export function statusTone(status: string): Tone {
  if (status === 'deployed') return 'ok';
  if (status === 'failed') return 'bad';
  if (status.startsWith('pending')) return 'info';
  if (status === 'uninstalling') return 'warn';
  return 'muted';
}

/** The confirmation text of rolling back from `shown` to `target`. */
export function rollbackMessage(shown: number, target: number, removed: string[]): string {
  let m = `Helm makes revision ${shown + 1} from revision ${target}. These are the changes the cluster will get.`;
  if (removed.length > 0) {
    m += `\n\nHelm deletes what revision ${target} does not have:`;
    for (const r of removed.slice(0, 12)) m += `\n${r}`;
    if (removed.length > 12) m += `\n…and ${removed.length - 12} more`;
  }
  return m;
}

/** Clusters a promotion can go to: visible, not the source, not opened snapshots. */
export function promoteTargets(clusters: Cluster[], source: string): Cluster[] {
  return clusters.filter((c) => !c.hidden && c.id !== source && c.sourceKind !== 'snapshot');
}

export function firstTarget(targets: Cluster[]): string {
  return (targets.find((c) => !c.readOnly) ?? targets[0])?.id ?? '';
}

export function changeCount(diffs: ObjectDiff[]): number {
  return diffs.filter((d) => d.action !== 'unchanged').length;
}

export function changeLine(n: number, target: string): string {
  if (n === 0) return `${target} already has it as it is`;
  return n === 1 ? `1 object change in ${target}` : `${n} objects change in ${target}`;
}
