// A pod's overview: the pod card and one card per container.
import { FileText, SquareTerminal } from 'lucide-react';
import { useState } from 'react';
import { formatAge } from '../../../lib/k8s/format';
import { useNow } from '../../../lib/k8s/lists';
import { podStatus } from '../../../lib/k8s/status';
import type { KObj } from '../../../lib/k8s/types';
import { useApp } from '../../../lib/store';
import { Button } from '../../../ui/Button';
import { Badge, Card } from '../../../ui/bits';
import { arr, containerState, num } from './selectors';
import { Mono, ObjectLink, Rows, dash } from './shared';
import type { CardProps } from './types';
import { promptPortForward } from '../../streams/forwards';

export function PodCards({ cluster, object: pod, canShell }: CardProps) {
  const st = podStatus(pod);
  const s = pod?.status ?? {};
  const ns = String(pod?.metadata?.namespace ?? '');
  const ips = arr(s.podIPs).map((x) => x?.ip).filter(Boolean);
  const statuses = [...arr(s.initContainerStatuses), ...arr(s.containerStatuses)];
  const rows: [string, React.ReactNode][] = [
    ['Status', <Badge key="s" tone={st.tone} dot>{st.reason}</Badge>],
    ['Ready', `${st.ready}/${st.total} containers · ${st.restarts} restarts`],
    ['Node', pod?.spec?.nodeName ? <ObjectLink cluster={cluster} kind="Node" name={String(pod.spec.nodeName)} /> : <span className="muted">not scheduled</span>],
    ['Pod IP', ips.length || s.podIP ? <Mono key="ip">{ips.length ? ips.join(', ') : String(s.podIP)}</Mono> : ''],
    ['Host IP', s.hostIP ? String(s.hostIP) : ''],
    ['QoS class', s.qosClass ? String(s.qosClass) : ''],
    ['Service account', pod?.spec?.serviceAccountName
      ? <ObjectLink cluster={cluster} kind="ServiceAccount" name={String(pod.spec.serviceAccountName)} namespace={ns} /> : ''],
    ['Priority class', pod?.spec?.priorityClassName ? String(pod.spec.priorityClassName) : ''],
  ];
  if (s.message) rows.push(['Message', <span key="m" className="tone-text-warn">{String(s.message)}</span>]);
  const containers = [
    ...arr(pod?.spec?.initContainers).map((c) => ({ c, init: true })),
    ...arr(pod?.spec?.containers).map((c) => ({ c, init: false })),
  ];
  return (
    <>
      <Card title="Pod"><Rows rows={rows} /></Card>
      {containers.map(({ c, init }) => (
        <ContainerCard key={`${init ? 'i' : 'c'}:${c?.name}`} cluster={cluster} pod={pod} container={c} init={init}
          status={statuses.find((x) => x?.name === c?.name)} canShell={canShell} />
      ))}
    </>
  );
}

const join = (m: unknown) =>
  m && typeof m === 'object' ? Object.entries(m as Record<string, unknown>).map(([k, v]) => `${k}: ${v}`).join(' · ') : '';

function ContainerCard({ cluster, pod, container: c, init, status, canShell }: {
  cluster: string; pod: KObj; container: KObj; init: boolean; status?: KObj; canShell: boolean;
}) {
  const now = useNow(10_000);
  const openDetail = useApp((s) => s.openDetail);
  const state = containerState(status);
  const name = String(c?.name ?? '');
  const ns = String(pod?.metadata?.namespace ?? '');
  const podName = String(pod?.metadata?.name ?? '');
  const same = (tab: string) => openDetail({ gvr: { group: '', version: 'v1', resource: 'pods' }, kind: 'Pod', namespace: ns, name: podName, tab });
  const last = status?.lastState?.terminated;
  const command = [...arr(c?.command), ...arr(c?.args)].map(String).join(' ');
  const ports = arr(c?.ports);
  const mounts = arr(c?.volumeMounts);
  const env = arr(c?.env);
  const rows: [string, React.ReactNode][] = [
    ['Image', <Mono key="i">{String(c?.image ?? '')}</Mono>],
    ['Restarts', String(num(status?.restartCount))],
  ];
  if (status?.state?.waiting?.message) rows.push(['Waiting', <span key="w" className="tone-text-warn">{String(status.state.waiting.message)}</span>]);
  if (last) {
    rows.push(['Last exit', `${last.reason ?? ''} (code ${last.exitCode ?? ''}) ${last.finishedAt ? `· ${formatAge(last.finishedAt, now)} ago` : ''}`.trim()]);
  }
  if (command) rows.push(['Command', <Clamped key="c" text={command} />]);
  if (ports.length) {
    rows.push(['Ports', (
      <span className="ports">
        {ports.map((p, i) => {
          const proto = String(p?.protocol || 'TCP');
          return (
            <span key={i} className="port">
              {p?.name ? `${p.name}: ` : ''}{String(p?.containerPort ?? '')}/{proto}
              {state.running && proto === 'TCP' && num(p?.containerPort) > 0 && (
                <button type="button" className="link" onClick={() => void promptPortForward(cluster, ns, podName, num(p.containerPort))}>
                  Forward
                </button>
              )}
            </span>
          );
        })}
      </span>
    )]);
  }
  rows.push(['Requests', join(c?.resources?.requests)], ['Limits', join(c?.resources?.limits)]);
  if (mounts.length) {
    rows.push(['Mounts', (
      <span className="lines">
        {mounts.map((m, i) => <span key={i} className="mono">{String(m?.mountPath ?? '')} ← {String(m?.name ?? '')}{m?.readOnly ? ' (ro)' : ''}</span>)}
      </span>
    )]);
  }
  if (env.length) rows.push(['Env', `${env.length} variables`]);
  const title = (
    <span className="container-title">
      {init && <Badge tone="muted">init</Badge>} <span className="mono">{name}</span> <Badge tone={state.tone} dot>{state.text}</Badge>
    </span>
  );
  const actions = (
    <>
      <Button size="sm" variant="ghost" icon={FileText} onClick={() => same(`logs:${name}`)}>Logs</Button>
      {!init && state.running && canShell && (
        <Button size="sm" variant="ghost" icon={SquareTerminal} onClick={() => same(`terminal:${name}`)}>Shell</Button>
      )}
    </>
  );
  return (
    <div className="container-card" data-container={name}>
      <Card title={title} actions={actions}><Rows rows={rows} /></Card>
    </div>
  );
}

function Clamped({ text }: { text: string }) {
  const [all, setAll] = useState(false);
  const long = text.length > 160 || text.includes('\n');
  if (!text) return dash;
  return (
    <span className="command">
      <span className={`mono selectable wrap${long && !all ? ' clamped' : ''}`}>{long && !all ? text.slice(0, 160).split('\n')[0] : text}</span>
      {long && <button type="button" className="link" onClick={() => setAll(!all)}>{all ? 'Show less' : 'Show all'}</button>}
    </span>
  );
}
