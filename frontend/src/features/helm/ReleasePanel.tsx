import { ArrowLeft } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Helm, errorText } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { formatAge } from '../../lib/k8s/format';
import { resolveKind } from '../../lib/k8s/resolver';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { Badge, ErrorBox, Spinner } from '../../ui/bits';
import { Tabs } from '../../ui/Tabs';
import { DiffView } from '../diff/DiffView';
import { NO_VALUES, rollbackMessage, statusTone, type HelmObject, type HelmReleaseDetail, type HelmRollbackPlan } from './helm';

interface Props {
  cluster: Cluster;
  namespace: string;
  name: string;
  now: number;
  onClose: () => void;
  onRolledBack: () => void;
}

const release = (c: string, ns: string, name: string, rev: number) => Helm.release(c, ns, name, rev) as Promise<HelmReleaseDetail>;

function Yaml({ text }: { text: string }) {
  return <pre className="yaml-view mono selectable">{text}</pre>;
}

function Switch2({ options, value, onChange }: { options: [string, string][]; value: string; onChange: (v: string) => void }) {
  return (
    <div className="switch2" role="radiogroup">
      {options.map(([id, label]) => (
        <button key={id} type="button" role="radio" aria-checked={value === id} className={value === id ? 'switch2-item active' : 'switch2-item'} onClick={() => onChange(id)}>
          {label}
        </button>
      ))}
    </div>
  );
}

function RevisionDiff({ cluster, d, from, onBack }: { cluster: Cluster; d: HelmReleaseDetail; from: number; onBack: () => void }) {
  const [pair, setPair] = useState<[HelmReleaseDetail, HelmReleaseDetail] | null>(null);
  const [error, setError] = useState('');
  const [mode, setMode] = useState('values');
  useEffect(() => {
    let live = true;
    Promise.all([release(cluster.id, d.namespace, d.name, from), release(cluster.id, d.namespace, d.name, d.revision)]).then(
      (p) => live && setPair(p),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [cluster.id, d.namespace, d.name, d.revision, from]);
  return (
    <div className="helm-diff">
      <div className="row">
        <Button size="sm" variant="ghost" icon={ArrowLeft} onClick={onBack}>History</Button>
        <span>Revision {from} → {d.revision}</span>
        <div className="grow" />
        <Switch2 options={[['values', 'Values'], ['manifest', 'Manifest']]} value={mode} onChange={setMode} />
      </div>
      {error && <ErrorBox message={error} />}
      {!pair && !error && <Spinner />}
      {pair && (
        <>
          {pair[0].chartVersion !== pair[1].chartVersion && <div className="muted small">Chart {pair[0].chartVersion} → {pair[1].chartVersion}</div>}
          {mode === 'values' ? <DiffView before={pair[0].values} after={pair[1].values} /> : <DiffView before={pair[0].manifest} after={pair[1].manifest} />}
        </>
      )}
    </div>
  );
}

/** One release beside the list: overview, values, manifest and history with rollback. */
export function ReleasePanel({ cluster, namespace, name, now, onClose, onRolledBack }: Props) {
  const [d, setD] = useState<HelmReleaseDetail | null>(null);
  const [error, setError] = useState('');
  const [tab, setTab] = useState('overview');
  const [valuesMode, setValuesMode] = useState('given');
  const [diffFrom, setDiffFrom] = useState<number | null>(null);
  const openDetail = useApp((s) => s.openDetail);

  useEffect(() => {
    let live = true;
    release(cluster.id, namespace, name, 0).then(
      (r) => live && setD(r),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [cluster.id, namespace, name]);

  const openObject = async (o: HelmObject) => {
    const def = await resolveKind(cluster.id, o.kind, o.apiVersion);
    if (!def) {
      toast.info(`Tarnwick cannot open ${o.kind} objects`);
      return;
    }
    onClose();
    openDetail({ gvr: def.gvr, kind: def.kind, namespace: def.namespaced ? o.namespace : '', name: o.name }, true);
  };

  const rollback = async (r: number) => {
    if (!d) return;
    if (cluster.readOnly) {
      toast.error(`${cluster.name} is read-only`, "Turn off read-only in the cluster's settings to make changes.");
      return;
    }
    let plan: HelmRollbackPlan;
    try {
      plan = (await Helm.planRollback(cluster.id, d.namespace, d.name, r)) as HelmRollbackPlan;
    } catch (e) {
      toast.error('Could not work out the rollback', e);
      return;
    }
    if (plan.helmMissing) {
      toast.error('The helm command is not installed', 'Rolling back runs helm rollback, as Helm records it. Install Helm (sudo snap install helm --classic), then try again.');
      return;
    }
    const a = await ask({
      title: `Roll ${d.name} back to revision ${r}?`,
      message: rollbackMessage(d.revision, r, plan.removed),
      confirmLabel: 'Roll back',
      danger: true,
      diffs: plan.diffs,
      typeToConfirm: cluster.production ? cluster.name : undefined,
    });
    if (!a.ok) return;
    toast.info(`Rolling ${d.name} back…`);
    try {
      const out = (await Helm.rollback(cluster.id, d.namespace, d.name, r)) as string;
      toast.ok(`Rolled ${d.name} back to revision ${r}`, out);
      onRolledBack();
    } catch (e) {
      toast.error('Rollback failed', e);
    }
  };

  const age = (t: string) => (t ? formatAge(t, now) : '—');
  const shownValues = d ? (valuesMode === 'given' ? d.values : d.allValues) : '';

  return (
    <aside className="helm-panel">
      <header className="helm-panel-head">
        <Badge tone="info">Helm release</Badge>
        <span className="muted small">{namespace}</span>
        <h2 className="panel-title">{name}</h2>
        <div className="grow" />
        <Button size="sm" variant="ghost" onClick={onClose}>Close</Button>
      </header>
      {error && <ErrorBox message={error} />}
      {!d && !error && <div className="center pad"><Spinner /></div>}
      {d && (
        <>
          <Tabs tabs={[{ id: 'overview', label: 'Overview' }, { id: 'values', label: 'Values' }, { id: 'manifest', label: 'Manifest' }, { id: 'history', label: 'History' }]}
            selected={tab} onChange={(t) => { setTab(t); setDiffFrom(null); }} />
          <div className="helm-panel-body">
            {tab === 'overview' && (
              <>
                <div className="helm-kv">
                  <span className="k">Status</span><span className="v"><Badge tone={statusTone(d.status)}>{d.status}</Badge></span>
                  <span className="k">Chart</span><span className="v">{d.chart}-{d.chartVersion}</span>
                  <span className="k">App version</span><span className="v">{d.appVersion || '—'}</span>
                  <span className="k">Revision</span><span className="v">{d.revision}</span>
                  <span className="k">Updated</span><span className="v">{d.updated ? `${age(d.updated)} ago` : '—'}</span>
                  <span className="k">Description</span><span className="v">{d.description || '—'}</span>
                </div>
                <h3 className="section-title">Objects ({d.objects.length})</h3>
                <div className="helm-objects">
                  {d.objects.map((o, i) => (
                    <button key={i} type="button" className="helm-object" onClick={() => openObject(o)}>
                      <Badge>{o.kind}</Badge> {o.name}
                    </button>
                  ))}
                </div>
                {d.notes && (
                  <>
                    <h3 className="section-title">Notes</h3>
                    <pre className="helm-notes selectable">{d.notes}</pre>
                  </>
                )}
              </>
            )}
            {tab === 'values' && (
              <>
                <Switch2 options={[['given', 'Given at install'], ['all', 'With chart defaults']]} value={valuesMode} onChange={setValuesMode} />
                <Yaml text={shownValues || NO_VALUES} />
              </>
            )}
            {tab === 'manifest' && (
              <>
                <div className="muted small">What revision {d.revision} rendered. Secret values are masked.</div>
                <Yaml text={d.manifest} />
              </>
            )}
            {tab === 'history' && diffFrom !== null && <RevisionDiff cluster={cluster} d={d} from={diffFrom} onBack={() => setDiffFrom(null)} />}
            {tab === 'history' && diffFrom === null && (
              <div className="table helm-history" role="table">
                <div className="tr th" role="row">
                  {['Revision', 'Updated', 'Status', 'Chart', 'Description', ''].map((h, i) => <div key={i} className="td" role="columnheader">{h}</div>)}
                </div>
                {d.history.map((h) => (
                  <div key={h.revision} className="tr" role="row" data-revision={h.revision}>
                    <div className="td" role="cell">{h.revision}</div>
                    <div className="td" role="cell" title={h.updated}>{age(h.updated)}</div>
                    <div className="td" role="cell"><Badge tone={statusTone(h.status)}>{h.status}</Badge></div>
                    <div className="td" role="cell">{h.chartVersion}</div>
                    <div className="td wrap" role="cell">{h.description}</div>
                    <div className="td helm-actions" role="cell">
                      {h.revision !== d.revision && (
                        <>
                          <Button size="sm" variant="ghost" onClick={() => setDiffFrom(h.revision)}>Diff</Button>
                          <Button size="sm" onClick={() => rollback(h.revision)}>Roll back</Button>
                        </>
                      )}
                    </div>
                  </div>
                ))}
              </div>
            )}
          </div>
        </>
      )}
    </aside>
  );
}
