// The run form's box for publishing a page: its fields, where the pages will be, and DNS advice.
import { Globe, Info, TriangleAlert } from 'lucide-react';
import { Button } from '../../ui/Button';
import { StackFieldRow } from './Fields';
import { dnsAdvice, previews } from './logic';
import type { Stack, StackClusterOptions, StackField } from './types';

interface Props {
  stack: Stack;
  fields: StackField[];
  values: Record<string, string>;
  errors: Record<string, string>;
  options: StackClusterOptions | null;
  onChange: (key: string, v: string) => void;
  onRunIngress?: () => void;
}

export function DomainBox({ stack, fields, values, errors, options, onChange, onRunIngress }: Props) {
  const pages = previews(stack.access ?? [], values, errors);
  const domains = new Set(pages.map((p) => p.url.split('://')[1].split('/')[0])).size;
  const noIngress = options !== null && options.ingressClasses.length === 0;
  const issuerField = (stack.fields ?? []).some((f) => f.type === 'clusterIssuer');
  return (
    <section className="stack-domain">
      <h3 className="stack-group-title"><Globe size={14} aria-hidden /> Reach it from outside the cluster</h3>
      <p className="muted small">
        Give a domain to publish a page through the cluster's ingress controller. Leave it empty to keep the page inside the cluster; Tarnwick opens it through a port forward.
      </p>
      {noIngress && (
        <div className="bar bar-warn stack-bar">
          <TriangleAlert size={14} aria-hidden />
          <span className="bar-text">This cluster has no ingress controller, so a domain would lead nowhere. Install one first.</span>
          {onRunIngress && <Button size="sm" onClick={onRunIngress}>Run Traefik + cert-manager</Button>}
        </div>
      )}
      {fields.map((f) => (
        <StackFieldRow key={f.key} field={f} value={values[f.key] ?? ''} error={errors[f.key]} options={options} onChange={(v) => onChange(f.key, v)} />
      ))}
      {pages.length > 0 && (
        <ul className="stack-previews">
          {pages.map((p) => (
            <li key={p.label}>
              {p.label}{p.noOpen ? ': servers send to' : ' will be at'} <span className="mono">{p.url}</span>
            </li>
          ))}
        </ul>
      )}
      {pages.length > 0 && options &&
        dnsAdvice(options, domains).map((a, i) => (
          <div key={i} className={`bar bar-${a.tone} stack-bar stack-dns`}>
            {a.tone === 'warn' ? <TriangleAlert size={14} aria-hidden /> : <Info size={14} aria-hidden />}
            <span className="bar-text">{a.text}</span>
          </div>
        ))}
      {issuerField && options && options.clusterIssuers.length === 0 && (
        <p className="muted small stack-no-issuer">No cert-manager issuer in this cluster: pages are served over plain HTTP. Traefik + cert-manager adds one.</p>
      )}
    </section>
  );
}
