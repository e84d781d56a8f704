// The search dialog's rules without React: grouping hits by cluster and the footer's words.
import type { GVR } from '../../lib/k8s/types';

export interface SearchHit {
  cluster: string;
  clusterName: string;
  gvr: GVR;
  kind: string;
  namespace: string;
  name: string;
  detail?: string;
  error?: string;
}

export interface HitGroup {
  cluster: string;
  name: string;
  hits: SearchHit[];
  count: number; // hits that are not error hits
}

export const SEARCH_DELAY_MS = 350;

export const examples = ['image:nginx', 'is:failing', 'app=web', 'kind:svc api', 'status:CrashLoopBackOff', 'ns:kube-system node:'];

/** Groups in the order each cluster's first hit arrived; a group is named by its first hit. */
export function groupHits(hits: readonly SearchHit[]): HitGroup[] {
  const by = new Map<string, HitGroup>();
  for (const h of hits) {
    let g = by.get(h.cluster);
    if (!g) by.set(h.cluster, (g = { cluster: h.cluster, name: h.clusterName, hits: [], count: 0 }));
    g.hits.push(h);
    if (!h.error) g.count++;
  }
  return [...by.values()];
}

export function resultCount(hits: readonly SearchHit[]): number {
  return hits.filter((h) => !h.error).length;
}

export function footerText(blank: boolean, count: number, searching: boolean): string {
  if (blank) return 'Filters: image: label: (or key=value) kind: ns: node: is:failing status:';
  return `${count} result${count === 1 ? '' : 's'}${searching ? ', searching…' : ''}`;
}
