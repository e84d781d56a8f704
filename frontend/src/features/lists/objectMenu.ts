// The object menu: what the user may do with one object, by kind, access and the cluster's marks.
import {
  ArrowUpDown, Ban, CheckCircle, FileCode, FileText, GitCompare, Pause, Play, RotateCw, Send, SquareTerminal, Trash2,
  type LucideIcon, Download, BookOpen, CirclePlay,
} from 'lucide-react';
import type { MenuItem } from '../../ui/ContextMenu';
import { deniedHint, type AccessHintCache } from '../../lib/k8s/access';
import { shellable } from '../../lib/k8s/status';
import type { GVR, KObj } from '../../lib/k8s/types';
import type { Cluster } from '../../lib/records';
import { cordonFlow, deleteFlow, drainFlow, restartFlow, runNowFlow, scaleFlow, suspendFlow } from './flows';

export const scalable = new Set(['Deployment', 'StatefulSet', 'ReplicaSet']);
export const restartable = new Set(['Deployment', 'StatefulSet', 'DaemonSet']);
export const comparable = new Set(['Deployment', 'StatefulSet', 'DaemonSet', 'Service', 'ConfigMap', 'Secret', 'Ingress', 'CronJob', 'HorizontalPodAutoscaler']);
export const promotable = new Set([
  ...comparable, 'Job', 'PersistentVolumeClaim', 'PodDisruptionBudget', 'NetworkPolicy', 'ServiceAccount', 'Role', 'RoleBinding',
]);
export const reportable = new Set(['Pod', 'Deployment', 'StatefulSet', 'DaemonSet', 'ReplicaSet', 'Job']);

export interface MenuContext {
  cluster: Cluster;
  clusters: Cluster[];
  hints: AccessHintCache;
  openDetail: (tab?: string) => void;
  openDialog: (d: { kind: string; [k: string]: unknown }) => void;
  /** Called after a deletion that removed the object. */
  onDeleted?: () => void;
}

const core = (resource: string): GVR => ({ group: '', version: 'v1', resource });

function item(label: string, icon: LucideIcon, run: () => void, opts: Partial<MenuItem> = {}): MenuItem {
  return { label, icon, run, ...opts };
}

const gate = (allowed: boolean): Partial<MenuItem> => (allowed ? {} : { disabled: deniedHint });

export function objectMenu(ctx: MenuContext, gvr: GVR, kind: string, o: KObj, inDetails = false): MenuItem[] {
  const { cluster, hints } = ctx;
  const id = cluster.id;
  const ns = String(o?.metadata?.namespace ?? '');
  const name = String(o?.metadata?.name ?? '');
  const can = (verb: string, g: GVR, sub = '') => hints.can(id, verb, g, ns, sub);
  const ro = cluster.readOnly;
  const items: MenuItem[] = [];
  if (kind === 'Pod') {
    items.push(item('Logs', FileText, () => ctx.openDetail('logs'), gate(can('get', core('pods'), 'log'))));
    if (!ro && shellable(o)) items.push(item('Shell', SquareTerminal, () => ctx.openDetail('shell'), gate(can('create', core('pods'), 'exec'))));
  }
  if (reportable.has(kind)) items.push(item('Incident report', Download, () => ctx.openDialog({ kind: 'report', cluster: id, objectKind: kind, namespace: ns, name })));
  const shown = ctx.clusters.filter((c) => !c.hidden);
  if (comparable.has(kind) && shown.length > 1) {
    items.push(item('Compare across clusters', GitCompare, () => ctx.openDialog({ kind: 'compare', gvr, objectKind: kind, namespace: ns, name })));
  }
  if (promotable.has(kind) && shown.some((c) => c.id !== id && c.sourceKind !== 'snapshot')) {
    items.push(item('Promote to another cluster…', Send, () => ctx.openDialog({ kind: 'promote', cluster: id, gvr, objectKind: kind, namespace: ns, name })));
  }
  if (kind !== 'Event') {
    items.push(item('Write a runbook…', BookOpen, () => ctx.openDialog({ kind: 'runbook', target: { cluster: cluster.context ?? '', namespace: ns, kind, name } })));
  }
  if (ro) {
    if (!inDetails) items.push(item('View YAML', FileCode, () => ctx.openDetail('yaml'), { separator: items.length > 0 }));
    return items;
  }
  if (scalable.has(kind)) items.push(item('Scale…', ArrowUpDown, () => void scaleFlow(id, gvr, o), gate(can('patch', gvr))));
  if (restartable.has(kind)) items.push(item('Restart', RotateCw, () => void restartFlow(id, gvr, o), gate(can('patch', gvr))));
  if (kind === 'CronJob') {
    items.push(item('Run now', CirclePlay, () => void runNowFlow(id, o), gate(can('create', { group: 'batch', version: 'v1', resource: 'jobs' }))));
    const suspended = o?.spec?.suspend === true;
    items.push(item(suspended ? 'Resume' : 'Suspend', suspended ? Play : Pause, () => void suspendFlow(id, o, !suspended), gate(can('patch', gvr))));
  }
  if (kind === 'Node') {
    const cordoned = o?.spec?.unschedulable === true;
    items.push(item(cordoned ? 'Uncordon' : 'Cordon', cordoned ? CheckCircle : Ban, () => void cordonFlow(id, o, !cordoned), gate(can('patch', gvr))));
    items.push(item('Drain…', Ban, () => void drainFlow(id, o), gate(can('patch', gvr))));
  }
  if (!inDetails) items.push(item('Edit YAML', FileCode, () => ctx.openDetail('yaml'), { separator: true }));
  items.push(
    item('Delete…', Trash2, () => void deleteFlow(id, gvr, kind, [o]).then((r) => r.deleted && ctx.onDeleted?.()), {
      danger: true,
      separator: inDetails || items.length === 0 ? inDetails : false,
      ...gate(can('delete', gvr)),
    }),
  );
  return items;
}
