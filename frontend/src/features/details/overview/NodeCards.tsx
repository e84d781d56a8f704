// A node's overview: the node card, its resources against what is requested and used, its pods.
import type { ReactNode } from 'react';
import { formatBytes, formatCores, parseQuantity } from '../../../lib/k8s/format';
import { useList, usePolledList } from '../../../lib/k8s/lists';
import { nodeRoles, nodeStatus } from '../../../lib/k8s/status';
import type { KObj } from '../../../lib/k8s/types';
import { metricsGVR } from '../../../lib/k8s/usage';
import { Badge, Card } from '../../../ui/bits';
import { arr, podRequests } from './selectors';
import { ConditionsCard, PodsCard, ResourceBar, Rows, whole } from './shared';
import type { CardProps } from './types';
import { podsGVR } from './WorkloadCards';

export function NodeCards({ cluster, object: node }: CardProps) {
  const name = String(node?.metadata?.name ?? '');
  const all = useList(cluster, podsGVR, '');
  const metrics = usePolledList(cluster, metricsGVR('nodes'), '', 20_000);
  const pods = all.items.filter((p: KObj) => p?.spec?.nodeName === name && p?.status?.phase !== 'Succeeded' && p?.status?.phase !== 'Failed');
  const st = nodeStatus(node);
  const info = node?.status?.nodeInfo ?? {};
  const rows: [string, ReactNode][] = [
    ['Status', <Badge key="s" tone={st.tone} dot>{st.text}</Badge>],
    ['Roles', nodeRoles(node)],
    ['Addresses', (
      <span className="lines">
        {arr(node?.status?.addresses).map((a, i) => <span key={i}><span className="muted">{String(a?.type ?? '')}: </span>{String(a?.address ?? '')}</span>)}
      </span>
    )],
    ['Kubelet', String(info.kubeletVersion ?? '')],
    ['OS', info.osImage || info.operatingSystem ? `${info.osImage ?? ''} · ${info.operatingSystem ?? ''}/${info.architecture ?? ''}` : ''],
    ['Kernel', String(info.kernelVersion ?? '')],
    ['Runtime', String(info.containerRuntimeVersion ?? '')],
    ['Pod CIDR', String(node?.spec?.podCIDR ?? '')],
    ['Taints', arr(node?.spec?.taints).length ? (
      <span className="lines">
        {arr(node?.spec?.taints).map((t, i) => <span key={i} className="mono">{`${t?.key ?? ''}${t?.value ? `=${t.value}` : ''}:${t?.effect ?? ''}`}</span>)}
      </span>
    ) : ''],
  ];
  const alloc = node?.status?.allocatable ?? {};
  const cap = node?.status?.capacity ?? {};
  const req = pods.reduce((s: { cpu: number; memory: number }, p: KObj) => {
    const r = podRequests(p);
    return { cpu: s.cpu + r.cpu, memory: s.memory + r.memory };
  }, { cpu: 0, memory: 0 });
  const usage = metrics.items.find((m: KObj) => m?.metadata?.name === name);
  const storage = cap['ephemeral-storage'] !== undefined ? formatBytes(parseQuantity(cap['ephemeral-storage'])) : '?';
  return (
    <>
      <Card title="Node"><Rows rows={rows} /></Card>
      <Card title="Resources">
        <div className="bars">
          <ResourceBar label="CPU requests" value={req.cpu} max={parseQuantity(alloc.cpu)} format={formatCores} />
          <ResourceBar label="Memory requests" value={req.memory} max={parseQuantity(alloc.memory)} format={formatBytes} />
          {usage && <ResourceBar label="CPU usage" value={parseQuantity(usage?.usage?.cpu)} max={parseQuantity(alloc.cpu)} format={formatCores} />}
          {usage && <ResourceBar label="Memory usage" value={parseQuantity(usage?.usage?.memory)} max={parseQuantity(alloc.memory)} format={formatBytes} />}
          <ResourceBar label="Pods" value={pods.length} max={parseQuantity(alloc.pods)} format={whole} />
        </div>
        <div className="faint small capacity">
          Capacity {formatCores(parseQuantity(cap.cpu))} CPU · {formatBytes(parseQuantity(cap.memory))} memory · {storage} storage
          {!usage && !metrics.loading ? ' · install metrics-server for usage' : ''}
        </div>
      </Card>
      <ConditionsCard conditions={node?.status?.conditions} />
      <PodsCard cluster={cluster} pods={pods} nodeColumn={false} namespaceColumn />
    </>
  );
}
