// The pieces the overview cards share, and other views reuse: links to objects, copying,
// metadata, conditions, pods, data entries, selectors and resource bars.
import { ChevronDown, ChevronRight, Copy, Eye, EyeOff, Tag } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { formatAge, timeMillis } from '../../../lib/k8s/format';
import { useNow } from '../../../lib/k8s/lists';
import { resolveKind } from '../../../lib/k8s/resolver';
import { podStatus } from '../../../lib/k8s/status';
import type { KObj } from '../../../lib/k8s/types';
import { useApp } from '../../../lib/store';
import { toast } from '../../../lib/toast';
import { Button } from '../../../ui/Button';
import { Badge, Card, LabelChips, Meter } from '../../../ui/bits';
import { arr, conditionTone, num, utf8Size, type DataEntry } from './selectors';

export async function copyText(text: string, title = 'Copied'): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    toast.ok(title);
  } catch {
    toast.error('Could not copy');
  }
}

export const dash = <span className="muted">—</span>;
const empty = (v: unknown) => v === undefined || v === null || v === '' || v === false;

/** Label–value rows; an empty value shows a muted dash. */
export function Rows({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="kv">
      {rows.map(([k, v]) => (
        <div key={k} className="kv-row" data-row={k}>
          <dt>{k}</dt>
          <dd>{empty(v) ? dash : v}</dd>
        </div>
      ))}
    </dl>
  );
}

export const Mono = ({ children }: { children: ReactNode }) => <span className="mono selectable">{children}</span>;

export function dateTime(t: unknown): string {
  const ms = timeMillis(t as string);
  return ms === null ? '' : new Date(ms).toLocaleString();
}

export function ObjectLink({ cluster, kind, apiVersion, name, namespace, label }: {
  cluster: string; kind: string; apiVersion?: string; name: string; namespace?: string; label?: string;
}) {
  const open = async () => {
    const def = await resolveKind(cluster, kind, apiVersion);
    if (!def) {
      toast.error(`This app cannot show ${kind} objects`);
      return;
    }
    useApp.getState().openDetail({ gvr: def.gvr, kind: def.kind, namespace: def.namespaced ? (namespace ?? '') : '', name });
  };
  return (
    <button type="button" className="link obj-link" onClick={() => void open()}>
      {label ?? name}
    </button>
  );
}

export function MetadataCard({ cluster, object, namespaced }: { cluster: string; object: KObj; namespaced: boolean }) {
  const now = useNow(10_000);
  const [open, setOpen] = useState(false);
  const m = object?.metadata ?? {};
  const created = m.creationTimestamp ? `${formatAge(m.creationTimestamp, now)} ago · ${dateTime(m.creationTimestamp)}` : '';
  const annotations = Object.entries((m.annotations ?? {}) as Record<string, string>).filter(
    ([k]) => k !== 'kubectl.kubernetes.io/last-applied-configuration',
  );
  const owners = arr(m.ownerReferences);
  const rows: [string, ReactNode][] = [['Name', <Mono key="n">{m.name}</Mono>]];
  if (namespaced) rows.push(['Namespace', m.namespace ? <ObjectLink cluster={cluster} kind="Namespace" name={m.namespace} /> : '']);
  rows.push(['Created', created], ['UID', m.uid ? <span className="mono faint selectable">{m.uid}</span> : '']);
  if (owners.length) {
    rows.push(['Controlled by', (
      <span className="owners">
        {owners.map((r, i) => (
          <span key={i}>
            <span className="muted">{String(r?.kind ?? '')}</span>{' '}
            <ObjectLink cluster={cluster} kind={String(r?.kind ?? '')} apiVersion={r?.apiVersion} name={String(r?.name ?? '')} namespace={m.namespace} />
          </span>
        ))}
      </span>
    )]);
  }
  rows.push(['Labels', <Chips key="l" labels={m.labels} />]);
  rows.push(['Annotations', annotations.length ? (
    <div className="annotations">
      <button type="button" className="link" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
        {annotations.length} {annotations.length === 1 ? 'annotation' : 'annotations'}
      </button>
      {open && annotations.map(([k, v]) => (
        <div key={k} className="annotation">
          <div className="small">{k}</div>
          <pre className="mono selectable">{String(v)}</pre>
        </div>
      ))}
    </div>
  ) : '']);
  return (
    <Card title="Metadata">
      <Rows rows={rows} />
    </Card>
  );
}

/** Label chips with the whole label as tooltip; a muted dash without labels. */
export function Chips({ labels }: { labels?: Record<string, string> | null }) {
  const entries = Object.entries(labels ?? {});
  if (!entries.length) return dash;
  return (
    <span className="chips">
      {entries.map(([k, v]) => (
        <span key={k} className="chip mono" title={`${k}=${v ?? ''}`}>{v ? `${k}=${v}` : k}</span>
      ))}
    </span>
  );
}

export function SelectorChips({ selector }: { selector?: Record<string, string> | null }) {
  if (!selector || !Object.keys(selector).length) return dash;
  return (
    <span className="selector">
      <Tag size={12} aria-hidden className="muted" /> <LabelChips labels={selector} />
    </span>
  );
}

export function ConditionsCard({ conditions }: { conditions: unknown }) {
  const now = useNow(10_000);
  const list = arr(conditions);
  if (!list.length) return null;
  return (
    <Card title="Conditions">
      <div className="grid-table conditions" role="table">
        <div className="gt-head" role="row">
          <span>Type</span><span>Status</span><span>Reason</span><span>Message</span><span>Age</span>
        </div>
        {list.map((c, i) => (
          <div key={i} className="gt-row" role="row">
            <span>{String(c?.type ?? '')}</span>
            <span><Badge tone={conditionTone(String(c?.type ?? ''), String(c?.status ?? ''))}>{String(c?.status ?? '')}</Badge></span>
            <span className="small">{String(c?.reason ?? '')}</span>
            <span className="small selectable">{String(c?.message ?? '')}</span>
            <span className="small faint">{formatAge(c?.lastTransitionTime || c?.lastHeartbeatTime, now)}</span>
          </div>
        ))}
      </div>
    </Card>
  );
}

export function PodsCard({ cluster, pods, title = 'Pods', nodeColumn = true, namespaceColumn = false }: {
  cluster: string; pods: readonly KObj[]; title?: string; nodeColumn?: boolean; namespaceColumn?: boolean;
}) {
  const now = useNow(5_000);
  const openDetail = useApp((s) => s.openDetail);
  const sorted = [...pods].sort((a, b) => String(a?.metadata?.name ?? '').localeCompare(String(b?.metadata?.name ?? '')));
  const cols = ['2fr', ...(namespaceColumn ? ['1fr'] : []), '56px', '1.2fr', '64px', ...(nodeColumn ? ['1fr'] : []), '56px'].join(' ');
  return (
    <Card title={`${title} (${pods.length})`}>
      {sorted.length === 0 ? <span className="muted">None</span> : (
        <div className="grid-table pods-card" role="table" style={{ ['--cols' as string]: cols }}>
          <div className="gt-head" role="row">
            <span>Name</span>{namespaceColumn && <span>Namespace</span>}<span>Ready</span><span>Status</span><span>Restarts</span>
            {nodeColumn && <span>Node</span>}<span>Age</span>
          </div>
          {sorted.map((p) => {
            const st = podStatus(p);
            const ns = String(p?.metadata?.namespace ?? '');
            return (
              <div key={p?.metadata?.uid ?? `${ns}/${p?.metadata?.name}`} className="gt-row clickable" role="row" data-pod={p?.metadata?.name}
                onClick={() => openDetail({ gvr: { group: '', version: 'v1', resource: 'pods' }, kind: 'Pod', namespace: ns, name: String(p?.metadata?.name ?? '') })}>
                <span className="mono ellipsis">{String(p?.metadata?.name ?? '')}</span>
                {namespaceColumn && <span className="ellipsis">{ns}</span>}
                <span>{st.ready}/{st.total}</span>
                <span><Badge tone={st.tone} dot>{st.reason}</Badge></span>
                <span className={st.restarts > 0 ? 'tone-text-warn' : undefined}>{st.restarts}</span>
                {nodeColumn && <span className="ellipsis">{String(p?.spec?.nodeName ?? '')}</span>}
                <span className="faint">{formatAge(p?.metadata?.creationTimestamp, now)}</span>
              </div>
            );
          })}
        </div>
      )}
    </Card>
  );
}

const BULLETS = '••••••••••••';

export function DataEntries({ entries, secret = false }: { entries: DataEntry[]; secret?: boolean }) {
  const [shown, setShown] = useState<Record<string, boolean>>({});
  if (!entries.length) return <span className="muted">No data</span>;
  return (
    <div className="data-entries">
      {entries.map(({ key, value }) => {
        const hidden = secret && !shown[key];
        return (
          <div key={key} className="data-entry" data-key={key}>
            <div className="data-head">
              <span className="mono data-key">{key}</span>
              <span className="faint small">{utf8Size(value)} bytes</span>
              {secret && (
                <Button size="sm" variant="ghost" icon={hidden ? Eye : EyeOff} onClick={() => setShown({ ...shown, [key]: hidden })}>
                  {hidden ? 'Reveal' : 'Hide'}
                </Button>
              )}
              <Button size="sm" variant="ghost" icon={Copy} onClick={() => void copyText(value, `Copied ${key}`)}>Copy value</Button>
            </div>
            <pre className="mono selectable data-value">{hidden ? BULLETS : value}</pre>
          </div>
        );
      })}
    </div>
  );
}

export function ResourceBar({ label, value, max, format }: { label: string; value: number; max: number; format: (n: number) => string }) {
  const pct = max > 0 ? Math.round((value / max) * 100) : 0;
  return (
    <div className="resource-bar" data-bar={label}>
      <div className="rb-head">
        <span>{label}</span>
        <span className="small">{format(value)} / {format(max)} <span className="faint">({pct}%)</span></span>
      </div>
      <Meter value={value} max={max} />
    </div>
  );
}

export const whole = (n: number) => String(Math.round(num(n)));
