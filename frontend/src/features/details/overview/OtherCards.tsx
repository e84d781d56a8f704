// Config, storage, namespaces, events and autoscalers.
import { List } from 'lucide-react';
import type { ReactNode } from 'react';
import { eventLastSeen } from '../../../lib/k8s/catalog';
import { useApp } from '../../../lib/store';
import { Button } from '../../../ui/Button';
import { Badge, Card } from '../../../ui/bits';
import { arr, configMapEntries, hpaMetrics, num, secretEntries, toneCounts } from './selectors';
import { DataEntries, ObjectLink, Rows, dateTime } from './shared';
import type { CardProps } from './types';
import { podsGVR, useNamespaced } from './WorkloadCards';

export function ConfigMapCards({ object }: CardProps) {
  return <Card title="Data"><DataEntries entries={configMapEntries(object)} /></Card>;
}

export function SecretCards({ object }: CardProps) {
  return <Card title={`Data · ${String(object?.type ?? '')}`}><DataEntries entries={secretEntries(object)} secret /></Card>;
}

export function ClaimCards({ cluster, object: pvc }: CardProps) {
  const phase = String(pvc?.status?.phase ?? '');
  const rows: [string, ReactNode][] = [
    ['Status', phase ? <Badge key="s" tone={phase === 'Bound' ? 'ok' : 'warn'}>{phase}</Badge> : ''],
    ['Capacity', String(pvc?.status?.capacity?.storage ?? pvc?.spec?.resources?.requests?.storage ?? '')],
    ['Access modes', arr(pvc?.spec?.accessModes).map(String).join(', ')],
    ['Storage class', String(pvc?.spec?.storageClassName ?? '')],
    ['Volume', pvc?.spec?.volumeName ? <ObjectLink cluster={cluster} kind="PersistentVolume" name={String(pvc.spec.volumeName)} /> : ''],
    ['Volume mode', String(pvc?.spec?.volumeMode ?? '')],
  ];
  return <Card title="Claim"><Rows rows={rows} /></Card>;
}

export function NamespaceCards({ cluster, object: ns, allNamespaces }: CardProps) {
  const name = String(ns?.metadata?.name ?? '');
  const pods = useNamespaced(cluster, podsGVR, name, allNamespaces);
  const c = toneCounts(pods);
  const phase = String(ns?.status?.phase ?? '');
  const show = () => {
    const app = useApp.getState();
    app.setNamespace(name);
    app.setSection('pods');
  };
  const rows: [string, ReactNode][] = [
    ['Status', phase ? <Badge key="s" tone={phase === 'Active' ? 'ok' : 'warn'}>{phase}</Badge> : ''],
    ['Pods', `${pods.length} · ${c.good} healthy · ${c.bad} failing · ${c.starting} starting`],
  ];
  return (
    <Card title="Namespace" actions={<Button size="sm" variant="ghost" icon={List} onClick={show}>Show its pods</Button>}>
      <Rows rows={rows} />
    </Card>
  );
}

export function EventCards({ cluster, object: e }: CardProps) {
  const target = e?.involvedObject?.kind ? e.involvedObject : e?.regarding;
  const ns = String(e?.metadata?.namespace ?? '');
  const type = String(e?.type ?? '');
  const rows: [string, ReactNode][] = [
    ['Type', type ? <Badge key="t" tone={type === 'Warning' ? 'warn' : 'muted'}>{type}</Badge> : ''],
    ['Reason', String(e?.reason ?? '')],
    ['Message', <span key="m" className="selectable">{String(e?.message ?? e?.note ?? '')}</span>],
    ['Object', target?.kind ? (
      <ObjectLink cluster={cluster} kind={String(target.kind)} apiVersion={target.apiVersion} name={String(target.name ?? '')}
        namespace={String(target.namespace ?? ns)} label={`${target.kind}/${target.name ?? ''}`} />
    ) : ''],
    ['Source', [e?.source?.component, e?.source?.host, e?.reportingComponent].filter(Boolean).map(String).join(' · ')],
    ['Count', String(e?.count ?? e?.series?.count ?? 1)],
    ['Last seen', dateTime(eventLastSeen(e))],
  ];
  return <Card title="Event"><Rows rows={rows} /></Card>;
}

export function AutoscalerCards({ cluster, object: hpa }: CardProps) {
  const ns = String(hpa?.metadata?.namespace ?? '');
  const ref = hpa?.spec?.scaleTargetRef ?? {};
  const s = hpa?.status ?? {};
  const metrics = hpaMetrics(hpa);
  const rows: [string, ReactNode][] = [
    ['Target', ref.kind ? <ObjectLink cluster={cluster} kind={String(ref.kind)} apiVersion={ref.apiVersion} name={String(ref.name ?? '')} namespace={ns} /> : ''],
    ['Replicas', `${num(s.currentReplicas)} current · ${num(s.desiredReplicas)} desired · ${hpa?.spec?.minReplicas ?? 1}–${num(hpa?.spec?.maxReplicas)} allowed`],
    ['Metrics', metrics.length ? <span className="lines">{metrics.map((m, i) => <span key={i}>{m}</span>)}</span> : ''],
  ];
  return <Card title="Autoscaling"><Rows rows={rows} /></Card>;
}
