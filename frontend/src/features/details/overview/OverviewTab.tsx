// The Overview tab: the cards of the object's kind, its metadata and its conditions.
import type { ComponentType } from 'react';
import { AutoscalerCards, ClaimCards, ConfigMapCards, EventCards, NamespaceCards, SecretCards } from './OtherCards';
import { IngressCards, ServiceCards } from './NetworkCards';
import { NodeCards } from './NodeCards';
import { PodCards } from './PodCards';
import { ConditionsCard, MetadataCard } from './shared';
import type { CardProps } from './types';
import { CronJobCards, JobCards, WorkloadCards } from './WorkloadCards';

const byKind: Record<string, ComponentType<CardProps>> = {
  Pod: PodCards,
  Deployment: WorkloadCards,
  StatefulSet: WorkloadCards,
  DaemonSet: WorkloadCards,
  ReplicaSet: WorkloadCards,
  Job: JobCards,
  CronJob: CronJobCards,
  Node: NodeCards,
  Service: ServiceCards,
  Ingress: IngressCards,
  ConfigMap: ConfigMapCards,
  Secret: SecretCards,
  PersistentVolumeClaim: ClaimCards,
  Namespace: NamespaceCards,
  Event: EventCards,
  HorizontalPodAutoscaler: AutoscalerCards,
};

export function OverviewTab(props: CardProps & { namespaced: boolean }) {
  const Cards = byKind[props.kind];
  return (
    <div className="overview-tab">
      {Cards && <Cards {...props} />}
      <MetadataCard cluster={props.cluster} object={props.object} namespaced={props.namespaced} />
      {props.kind !== 'Node' && <ConditionsCard conditions={props.object?.status?.conditions} />}
    </div>
  );
}
