import type { KObj } from '../../../lib/k8s/types';

export interface CardProps {
  cluster: string;
  kind: string;
  object: KObj;
  /** Whether the cluster view shows all namespaces (lists then come from the whole cluster). */
  allNamespaces: boolean;
  canShell: boolean;
}
