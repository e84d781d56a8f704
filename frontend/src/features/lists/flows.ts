// The object actions' flows: a confirmation (with impact findings where it matters), the
// call, a toast. Each takes the cluster id first; read-only clusters never reach Kube.
import { Kube, errorText } from '../../lib/api';
import { ask } from '../../lib/confirm';
import type { GVR, KObj } from '../../lib/k8s/types';
import type { ImpactItem } from '../../lib/records';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';

function clusterOf(id: string) {
  return useApp.getState().clusters.find((c) => c.id === id);
}

/** True (after a toast) when the cluster is marked read-only. */
export function readOnlyGuard(cluster: string): boolean {
  const c = clusterOf(cluster);
  if (!c?.readOnly) return false;
  toast.error(`${c.name} is read-only`, 'Turn off read-only in the cluster\'s settings to make changes.');
  return true;
}

export function productionName(cluster: string): string | undefined {
  const c = clusterOf(cluster);
  return c?.production ? c.name : undefined;
}

/** Whether to go on: false on a read-only cluster, true without asking off production. */
export async function productionConfirm(cluster: string, title: string, message: string): Promise<boolean> {
  if (readOnlyGuard(cluster)) return false;
  const name = productionName(cluster);
  if (!name) return true;
  return (await ask({ title, message, confirmLabel: 'Apply to production', danger: true, typeToConfirm: name })).ok;
}

const impactKinds: Record<string, string> = {
  deployments: 'Deployment',
  statefulsets: 'StatefulSet',
  daemonsets: 'DaemonSet',
  replicasets: 'ReplicaSet',
};

export function impactKind(resource: string): string {
  return impactKinds[resource] ?? resource;
}

interface ImpactRequest {
  action: string;
  kind: string;
  namespace: string;
  name: string;
  replicas?: number;
}

/** The findings of an action; an absent or failing analysis shows as a single note, not a broken dialog. */
export async function impact(cluster: string, req: ImpactRequest): Promise<ImpactItem[]> {
  const r = { ...req };
  if (!r.replicas) delete r.replicas;
  const res = await Kube.impact(cluster, r);
  return Array.isArray(res) ? res : [];
}

const md = (o: KObj) => o?.metadata ?? {};
const nameOf = (o: KObj) => String(md(o).name ?? '');
const nsOf = (o: KObj) => String(md(o).namespace ?? '');
export const label = (o: KObj) => (nsOf(o) ? `${nsOf(o)}/${nameOf(o)}` : nameOf(o));

export interface DeleteResult {
  deleted: boolean;
  failed: KObj[];
}

/** Deletes objects of one kind after asking; whether all were deleted, and which were not. */
export async function deleteFlow(cluster: string, gvr: GVR, kind: string, objects: KObj[]): Promise<DeleteResult> {
  const none = { deleted: false, failed: [] };
  if (readOnlyGuard(cluster) || objects.length === 0) return none;
  const n = objects.length;
  const one = n === 1;
  const labels = objects.map(label);
  const message = one
    ? `${labels[0]} will be deleted from the cluster.`
    : labels.slice(0, 12).join('\n') + (n > 12 ? `\n…and ${n - 12} more` : '');
  const loadImpact =
    kind === 'Event'
      ? undefined
      : async () => {
          const first = objects.slice(0, 5);
          const all = await Promise.all(first.map((o) => impact(cluster, { action: 'delete', kind, namespace: nsOf(o), name: nameOf(o) })));
          if (one) return all[0];
          return all.flatMap((items, i) => items.map((it) => ({ ...it, text: `${nameOf(first[i])}: ${it.text}` })));
        };
  const a = await ask({
    title: one ? `Delete ${kind} ${nameOf(objects[0])}?` : `Delete ${n} ${kind}s?`,
    message,
    confirmLabel: 'Delete',
    danger: true,
    checkbox: kind === 'Pod' ? 'Force (no grace period)' : undefined,
    typeToConfirm: productionName(cluster),
    impact: loadImpact,
  });
  if (!a.ok) return none;
  const results = await Promise.allSettled(objects.map((o) => Kube.delete(cluster, gvr, nsOf(o), nameOf(o), a.checked)));
  const failed: KObj[] = [];
  const lines: string[] = [];
  results.forEach((r, i) => {
    if (r.status === 'rejected') {
      failed.push(objects[i]);
      lines.push(`${nameOf(objects[i])}: ${errorText(r.reason)}`);
    }
  });
  if (failed.length) {
    toast.error(`Could not delete ${failed.length} of ${n}`, lines.join('\n'));
    return { deleted: false, failed };
  }
  toast.ok(one ? `Deleted ${labels[0]}` : `Deleted ${n} ${kind}s`);
  return { deleted: true, failed: [] };
}

/** A whole number of 0 or more from typed text, else null. */
export function replicasFrom(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

export async function scaleFlow(cluster: string, gvr: GVR, o: KObj): Promise<void> {
  if (readOnlyGuard(cluster)) return;
  const current = typeof o?.spec?.replicas === 'number' ? o.spec.replicas : 1;
  const name = nameOf(o);
  const a = await ask({
    title: `Scale ${name}`,
    input: { label: 'Replicas', type: 'number', value: String(current) },
    confirmLabel: 'Scale',
    typeToConfirm: productionName(cluster),
    impact: (v) => {
      const n = Number(v);
      return impact(cluster, { action: 'scale', kind: impactKind(gvr.resource), namespace: nsOf(o), name, replicas: Number.isFinite(n) && n > 0 ? Math.floor(n) : 0 });
    },
  });
  if (!a.ok) return;
  const n = replicasFrom(a.value);
  if (n === null) {
    toast.error('Replicas must be a whole number, 0 or more');
    return;
  }
  try {
    await Kube.scale(cluster, gvr, nsOf(o), name, n);
  } catch (e) {
    toast.error('Could not scale', e);
    return;
  }
  toast.ok(`Scaled ${name} to ${n}`);
}

export async function restartFlow(cluster: string, gvr: GVR, o: KObj): Promise<void> {
  if (readOnlyGuard(cluster)) return;
  const name = nameOf(o);
  const a = await ask({
    title: `Restart ${name}?`,
    message: 'Its pods are replaced, as with kubectl rollout restart.',
    confirmLabel: 'Restart',
    typeToConfirm: productionName(cluster),
    impact: () => impact(cluster, { action: 'restart', kind: impactKind(gvr.resource), namespace: nsOf(o), name }),
  });
  if (!a.ok) return;
  try {
    await Kube.restart(cluster, gvr, nsOf(o), name);
  } catch (e) {
    toast.error('Could not restart', e);
    return;
  }
  toast.ok(`Restarting ${name}`);
}

export async function cordonFlow(cluster: string, node: KObj, cordon: boolean): Promise<void> {
  const name = nameOf(node);
  const word = cordon ? 'Cordon' : 'Uncordon';
  if (!(await productionConfirm(cluster, `${word} ${name}?`, ''))) return;
  try {
    await Kube.cordon(cluster, name, cordon);
  } catch (e) {
    toast.error(cordon ? 'Could not cordon' : 'Could not uncordon', e);
    return;
  }
  toast.ok(`${cordon ? 'Cordoned' : 'Uncordoned'} ${name}`);
}

export async function drainFlow(cluster: string, node: KObj): Promise<void> {
  if (readOnlyGuard(cluster)) return;
  const name = nameOf(node);
  const a = await ask({
    title: `Drain ${name}?`,
    message: 'The node is cordoned and its pods evicted, except those of daemon sets. Disruption budgets are respected.',
    confirmLabel: 'Drain',
    danger: true,
    typeToConfirm: productionName(cluster),
    impact: () => impact(cluster, { action: 'drain', kind: 'Node', namespace: '', name }),
  });
  if (!a.ok) return;
  toast.info(`Draining ${name}…`);
  let evicted: unknown;
  try {
    evicted = await Kube.drain(cluster, name);
  } catch (e) {
    toast.error('Drain incomplete', e);
    return;
  }
  toast.ok(`Drained ${name}`, `${Array.isArray(evicted) ? evicted.length : 0} pods evicted`);
}

export async function runNowFlow(cluster: string, cronJob: KObj): Promise<void> {
  const name = nameOf(cronJob);
  if (!(await productionConfirm(cluster, `Run ${name} now?`, 'A job is created from the cron job\'s template.'))) return;
  let job: unknown;
  try {
    job = await Kube.triggerCronJob(cluster, nsOf(cronJob), name);
  } catch (e) {
    toast.error('Could not start the job', e);
    return;
  }
  toast.ok(`Started job ${String(job ?? '')}`);
}

export async function suspendFlow(cluster: string, cronJob: KObj, suspend: boolean): Promise<void> {
  const name = nameOf(cronJob);
  if (!(await productionConfirm(cluster, `${suspend ? 'Suspend' : 'Resume'} ${name}?`, ''))) return;
  try {
    await Kube.setSuspended(cluster, nsOf(cronJob), name, suspend);
  } catch (e) {
    toast.error('Could not update', e);
    return;
  }
  toast.ok(`${suspend ? 'Suspended' : 'Resumed'} ${name}`);
}
