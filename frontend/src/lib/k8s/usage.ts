// CPU and memory usage columns of the pod and node lists, from the metrics API.
import type { Column } from './columns';
import { formatBytes, formatCores, parseQuantity } from './format';
import type { GVR, KObj } from './types';

export const metricsGVR = (resource: 'pods' | 'nodes'): GVR => ({ group: 'metrics.k8s.io', version: 'v1beta1', resource });

interface Usage {
  cpu: number;
  memory: number;
}

const key = (ns: string, name: string) => `${ns}/${name}`;

/** Usage by namespace/name: a pod's is the sum of its containers'. */
export function usageIndex(metrics: readonly KObj[]): Map<string, Usage> {
  const m = new Map<string, Usage>();
  for (const x of metrics) {
    const md = x?.metadata ?? {};
    let u: Usage;
    if (Array.isArray(x?.containers)) {
      u = { cpu: 0, memory: 0 };
      for (const c of x.containers) {
        u.cpu += parseQuantity(c?.usage?.cpu);
        u.memory += parseQuantity(c?.usage?.memory);
      }
    } else {
      u = { cpu: parseQuantity(x?.usage?.cpu), memory: parseQuantity(x?.usage?.memory) };
    }
    m.set(key(md.namespace ?? '', md.name ?? ''), u);
  }
  return m;
}

/** A pod's limits (or requests) summed over its containers; a node's allocatable. */
export function reference(o: KObj, node: boolean): Usage {
  if (node) return { cpu: parseQuantity(o?.status?.allocatable?.cpu), memory: parseQuantity(o?.status?.allocatable?.memory) };
  const r = { cpu: 0, memory: 0 };
  for (const c of o?.spec?.containers ?? []) {
    const lim = c?.resources?.limits ?? {};
    const req = c?.resources?.requests ?? {};
    r.cpu += parseQuantity(lim.cpu ?? req.cpu);
    r.memory += parseQuantity(lim.memory ?? req.memory);
  }
  return r;
}

/** The usage columns, or none without metrics. */
export function usageColumns(metrics: readonly KObj[], node: boolean): Column[] {
  if (metrics.length === 0) return [];
  const idx = usageIndex(metrics);
  const of = (o: KObj) => idx.get(key(o?.metadata?.namespace ?? '', o?.metadata?.name ?? ''));
  const make = (id: 'cpu' | 'memory', title: string, fmt: (n: number) => string, width: string): Column => ({
    id: `usage-${id}`,
    title,
    width,
    align: 'right',
    value: (o) => of(o)?.[id] ?? -1,
    meter: (o) => {
      const u = of(o);
      return u ? { value: u[id], max: reference(o, node)[id] } : null;
    },
    render: (o) => {
      const u = of(o);
      if (!u) return '';
      const max = reference(o, node)[id];
      const pct = max > 0 ? Math.round((u[id] / max) * 100) : 0;
      const text = node ? (max > 0 ? `${pct}%` : '') : fmt(u[id]);
      return { text, title: max > 0 ? `${pct}% of ${fmt(max)}` : '' };
    },
  });
  return node
    ? [make('cpu', 'CPU used', formatCores, '92px'), make('memory', 'Mem used', formatBytes, '96px')]
    : [make('cpu', 'CPU', formatCores, '92px'), make('memory', 'Memory', formatBytes, '96px')];
}
