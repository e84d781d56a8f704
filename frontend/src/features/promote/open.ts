// How other views open the promote dialog, and for which objects they offer it.
import type { GVR } from '../../lib/k8s/types';
import { useApp } from '../../lib/store';
import { promoteTargets } from '../helm/helm';

export const PROMOTABLE_KINDS = [
  'Deployment', 'StatefulSet', 'DaemonSet', 'Service', 'ConfigMap', 'Secret', 'Ingress', 'CronJob', 'Job',
  'HorizontalPodAutoscaler', 'PersistentVolumeClaim', 'PodDisruptionBudget', 'NetworkPolicy', 'ServiceAccount', 'Role', 'RoleBinding',
];

/** Whether the object menu offers "Promote to another cluster…" for this kind. */
export function canPromote(kind: string, cluster: string): boolean {
  return PROMOTABLE_KINDS.includes(kind) && promoteTargets(useApp.getState().clusters, cluster).length > 0;
}

export function openPromote(cluster: string, gvr: GVR, objectKind: string, namespace: string, name: string): void {
  useApp.getState().openDialog({ kind: 'promote', cluster, gvr, objectKind, namespace, name });
}
