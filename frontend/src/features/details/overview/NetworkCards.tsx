// Services and Ingresses: addresses, ports with their forwards, endpoints and rules.
import type { ReactNode } from 'react';
import { Kube } from '../../../lib/api';
import { arr } from './selectors';
import { forwardTarget, ingressLink, ingressRules, selectorMatches } from './selectors';
import { Card } from '../../../ui/bits';
import { Mono, ObjectLink, PodsCard, Rows, SelectorChips, dash } from './shared';
import type { CardProps } from './types';
import { podsGVR, useNamespaced } from './WorkloadCards';
import { promptPortForward } from '../../streams/forwards';

const joined = (xs: unknown[]) => xs.filter((x) => x !== undefined && x !== null && x !== '').map(String).join(', ');

export function ServiceCards({ cluster, object: svc, allNamespaces }: CardProps) {
  const ns = String(svc?.metadata?.namespace ?? '');
  const name = String(svc?.metadata?.name ?? '');
  const spec = svc?.spec ?? {};
  const selector = spec.selector && typeof spec.selector === 'object' ? spec.selector : undefined;
  const nsPods = useNamespaced(cluster, podsGVR, ns, allNamespaces);
  const pods = selector ? nsPods.filter((p) => selectorMatches(p?.metadata?.labels, selector)) : [];
  const lb = arr(svc?.status?.loadBalancer?.ingress).map((i) => i?.ip || i?.hostname);
  const rows: [string, ReactNode][] = [
    ['Type', String(spec.type ?? '')],
    ['Cluster IP', joined(arr(spec.clusterIPs).length ? arr(spec.clusterIPs) : [spec.clusterIP])],
    ['External', joined([...lb, ...arr(spec.externalIPs), spec.externalName])],
    ['DNS', <Mono key="d">{`${name}.${ns}.svc.cluster.local`}</Mono>],
    ['Session affinity', String(spec.sessionAffinity ?? '')],
    ['Selector', <SelectorChips key="s" selector={selector} />],
  ];
  const ports = arr(spec.ports);
  return (
    <>
      <Card title="Service"><Rows rows={rows} /></Card>
      <Card title="Ports">
        {ports.length === 0 ? <span className="muted">None</span> : (
          <div className="grid-table ports-card" role="table">
            <div className="gt-head" role="row"><span>Name</span><span>Port</span><span>Target</span><span>Node port</span><span>Protocol</span><span /></div>
            {ports.map((p, i) => {
              const to = forwardTarget(p, pods);
              return (
                <div key={i} className="gt-row" role="row" data-port={String(p?.port ?? '')}>
                  <span>{p?.name ? String(p.name) : dash}</span>
                  <span>{String(p?.port ?? '')}</span>
                  <span>{String(p?.targetPort ?? p?.port ?? '')}</span>
                  <span>{p?.nodePort ? String(p.nodePort) : dash}</span>
                  <span>{String(p?.protocol || 'TCP')}</span>
                  <span>{to && (
                    <button type="button" className="link" onClick={() => void promptPortForward(cluster, ns, to.pod, to.port)}>
                      Forward
                    </button>
                  )}</span>
                </div>
              );
            })}
          </div>
        )}
      </Card>
      {selector && Object.keys(selector).length > 0 && <PodsCard cluster={cluster} pods={pods} title="Endpoints" />}
    </>
  );
}

export function IngressCards({ cluster, object: ing }: CardProps) {
  const ns = String(ing?.metadata?.namespace ?? '');
  const spec = ing?.spec ?? {};
  const rules = ingressRules(ing);
  const rows: [string, ReactNode][] = [
    ['Class', String(spec.ingressClassName ?? '')],
    ['Address', joined(arr(ing?.status?.loadBalancer?.ingress).map((i) => i?.ip || i?.hostname))],
    ['TLS', arr(spec.tls).map((t) => `${arr(t?.hosts).join(', ')} → ${t?.secretName ?? ''}`).join('; ')],
    ['Default backend', String(spec.defaultBackend?.service?.name ?? '')],
  ];
  const open = (url: string) => Promise.resolve().then(() => Kube.openURL(url)).catch(() => {});
  return (
    <>
      <Card title="Ingress"><Rows rows={rows} /></Card>
      <Card title="Rules">
        {rules.length === 0 ? <span className="muted">None</span> : (
          <div className="grid-table rules-card" role="table">
            <div className="gt-head" role="row"><span>Host</span><span>Path</span><span>Service</span><span>Port</span></div>
            {rules.map((r, i) => {
              const url = ingressLink(ing, r.host, r.path);
              return (
                <div key={i} className="gt-row" role="row">
                  <span className="ellipsis">{url ? (
                    <a href={url} className="link" onClick={(e) => { e.preventDefault(); void open(url); }}>{r.host}</a>
                  ) : r.host}</span>
                  <span className="mono">{r.path}</span>
                  <span>{r.service ? <ObjectLink cluster={cluster} kind="Service" name={r.service} namespace={ns} /> : dash}</span>
                  <span>{r.port}</span>
                </div>
              );
            })}
          </div>
        )}
      </Card>
    </>
  );
}
