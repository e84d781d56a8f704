// What the cluster Overview shows, computed from the shared lists. Pods are summed in slices
// (see usePodSummary) with each pod's figures kept per object, so a live list of 30,000 pods
// costs a look-up per pod after its first showing.
import { eventLastSeen } from '../../lib/k8s/catalog';
import { parseQuantity, timeMillis } from '../../lib/k8s/format';
import { nodeStatus, podStatus, type PodStatus } from '../../lib/k8s/status';
import type { KObj, Tone } from '../../lib/k8s/types';
import { memo } from '../../lib/k8s/memo';

export const MAX_WARNINGS = 30;
export const MAX_UNHEALTHY = 12;

export interface PodFigures {
  status: PodStatus;
  cpu: number;
  memory: number;
  scheduled: boolean;
}

const figures = memo<PodFigures>('pod figures');

/** CPU and memory requests of a pod's app containers (init containers are not counted). */
export function podRequests(pod: KObj): { cpu: number; memory: number } {
  let cpu = 0;
  let memory = 0;
  for (const c of Array.isArray(pod?.spec?.containers) ? pod.spec.containers : []) {
    cpu += parseQuantity(c?.resources?.requests?.cpu);
    memory += parseQuantity(c?.resources?.requests?.memory);
  }
  return { cpu, memory };
}

export function podFigures(pod: KObj): PodFigures {
  let f = figures.get(pod);
  if (!f) {
    const phase = pod?.status?.phase;
    f = { status: podStatus(pod), ...podRequests(pod), scheduled: phase !== 'Succeeded' && phase !== 'Failed' };
    figures.set(pod, f);
  }
  return f;
}

export interface PodSummary {
  total: number;
  tones: Record<Tone, number>;
  scheduled: number;
  requested: { cpu: number; memory: number };
  unhealthy: KObj[];
  unhealthyCount: number;
}

export function emptyPodSummary(): PodSummary {
  return {
    total: 0, tones: { ok: 0, warn: 0, bad: 0, info: 0, muted: 0 }, scheduled: 0, requested: { cpu: 0, memory: 0 },
    unhealthy: [], unhealthyCount: 0,
  };
}

/** Adds pods [from, to) to a summary; the whole list is the slices in order. */
export function addPods(s: PodSummary, pods: readonly KObj[], from: number, to: number): void {
  for (let i = from; i < to; i++) {
    const p = pods[i];
    const f = podFigures(p);
    s.total++;
    s.tones[f.status.tone]++;
    if (f.scheduled) {
      s.scheduled++;
      s.requested.cpu += f.cpu;
      s.requested.memory += f.memory;
    }
    if (f.status.tone === 'bad') {
      s.unhealthyCount++;
      if (s.unhealthy.length < MAX_UNHEALTHY) s.unhealthy.push(p);
    }
  }
}

export function summarizePods(pods: readonly KObj[]): PodSummary {
  const s = emptyPodSummary();
  addPods(s, pods, 0, pods.length);
  return s;
}

export function readyNodes(nodes: readonly KObj[]): number {
  return nodes.filter((n) => nodeStatus(n).text.startsWith('Ready')).length;
}

const n0 = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** Deployments whose ready replicas reach the wanted ones; scaled to 0 counts as available. */
export function availableDeployments(deps: readonly KObj[]): number {
  return deps.filter((d) => n0(d?.status?.readyReplicas) >= n0(d?.spec?.replicas)).length;
}

export function allocatable(nodes: readonly KObj[]): { cpu: number; memory: number; pods: number } {
  const a = { cpu: 0, memory: 0, pods: 0 };
  for (const n of nodes) {
    const al = n?.status?.allocatable ?? {};
    a.cpu += parseQuantity(al.cpu);
    a.memory += parseQuantity(al.memory);
    a.pods += parseQuantity(al.pods);
  }
  return a;
}

/** Summed node usage, or null without metrics. */
export function usage(metrics: readonly KObj[]): { cpu: number; memory: number } | null {
  if (metrics.length === 0) return null;
  const u = { cpu: 0, memory: 0 };
  for (const m of metrics) {
    u.cpu += parseQuantity(m?.usage?.cpu);
    u.memory += parseQuantity(m?.usage?.memory);
  }
  return u;
}

/** Warning events, newest first, at most 30. */
export function warnings(events: readonly KObj[]): KObj[] {
  return events
    .filter((e) => e?.type === 'Warning')
    .map((e) => ({ e, t: timeMillis(eventLastSeen(e)) ?? 0 }))
    .sort((a, b) => b.t - a.t)
    .slice(0, MAX_WARNINGS)
    .map((x) => x.e);
}

export function eventCount(e: KObj): number {
  return n0(e?.count) || n0(e?.series?.count) || 1;
}

/** A node row's usage text: "CPU {p}%" and "Mem {p}%" against allocatable, null without metrics. */
export function nodeUsage(node: KObj, metric: KObj | undefined): { cpu: string; memory: string } | null {
  if (!metric) return null;
  const pct = (used: unknown, of: unknown) => {
    const max = parseQuantity(of);
    return max > 0 ? Math.round((parseQuantity(used) / max) * 100) : 0;
  };
  const al = node?.status?.allocatable ?? {};
  return { cpu: `CPU ${pct(metric?.usage?.cpu, al.cpu)}%`, memory: `Mem ${pct(metric?.usage?.memory, al.memory)}%` };
}

export const NODE_ROW_PX = 30;
const NODES_VIEW_PX = 360; // the card body's max-height
const NODE_OVERSCAN = 6;

/** The node rows to draw for the card's scroll position: those in view and a few around them. */
export function nodeRowWindow(count: number, scrollTop: number): { first: number; last: number } {
  const top = Math.max(0, scrollTop);
  return {
    first: Math.min(count, Math.max(0, Math.floor(top / NODE_ROW_PX) - NODE_OVERSCAN)),
    last: Math.min(count, Math.ceil((top + NODES_VIEW_PX) / NODE_ROW_PX) + NODE_OVERSCAN),
  };
}

export interface Counter {
  label: string;
  value: string;
  line: string;
  tone: Tone | null;
  section: string;
}

export interface CounterInput {
  nodes: { items: readonly KObj[]; loading: boolean };
  pods: { total: number; loading: boolean; summary: PodSummary | null };
  deployments: { items: readonly KObj[]; loading: boolean };
  namespaces: { items: readonly KObj[]; loading: boolean };
  warnings: { count: number; loading: boolean };
}

const busy = (l: { loading: boolean; items?: readonly KObj[] }) => l.loading && (!l.items || l.items.length === 0);

export function counters(c: CounterInput): Counter[] {
  const ready = readyNodes(c.nodes.items);
  const nodesTotal = c.nodes.items.length;
  const avail = availableDeployments(c.deployments.items);
  const depTotal = c.deployments.items.length;
  const s = c.pods.summary;
  const podsBusy = (c.pods.loading && c.pods.total === 0) || !s;
  return [
    {
      label: 'Nodes', value: busy(c.nodes) ? '…' : `${ready}/${nodesTotal}`, line: 'ready',
      tone: ready < nodesTotal ? 'warn' : 'ok', section: 'nodes',
    },
    {
      label: 'Pods', value: podsBusy ? '…' : String(c.pods.total),
      line: `${s?.tones.ok ?? 0} running · ${s?.tones.bad ?? 0} failing`,
      tone: (s?.tones.bad ?? 0) > 0 ? 'bad' : 'ok', section: 'pods',
    },
    {
      label: 'Deployments', value: busy(c.deployments) ? '…' : `${avail}/${depTotal}`, line: 'available',
      tone: avail < depTotal ? 'warn' : 'ok', section: 'deployments',
    },
    {
      label: 'Namespaces', value: busy(c.namespaces) ? '…' : String(c.namespaces.items.length), line: 'in the cluster',
      tone: null, section: 'namespaces',
    },
    {
      label: 'Warnings', value: c.warnings.loading && c.warnings.count === 0 ? '…' : String(c.warnings.count), line: 'recent events',
      tone: c.warnings.count > 0 ? 'warn' : 'ok', section: 'events',
    },
  ];
}
