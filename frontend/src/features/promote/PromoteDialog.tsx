import { ArrowRight, Info, Send } from 'lucide-react';
import { Fragment, useEffect, useMemo, useRef, useState } from 'react';
import { Kube, errorText } from '../../lib/api';
import { ask } from '../../lib/confirm';
import type { GVR } from '../../lib/k8s/types';
import type { ObjectDiff } from '../../lib/records';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Avatar } from '../../ui/Avatar';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Badge, ErrorBox, Field, Spinner } from '../../ui/bits';
import { DiffView } from '../diff/DiffView';
import { changeCount, changeLine, firstTarget, promoteTargets } from '../helm/helm';

export interface PromotePlan {
  diffs: ObjectDiff[];
  containers: { name: string; image: string }[];
  configMaps: string[];
  secrets: string[];
  notes: string[];
}

export const PLAN_WAIT_MS = 350;

/** One block per object: the action, the object and, when it changes, its line diff. */
export function DiffList({ diffs }: { diffs: ObjectDiff[] }) {
  return (
    <div className="diff-list">
      {diffs.map((d, i) => (
        <Fragment key={i}>
          <div className="diff-item-head">
            <Badge tone={d.action === 'create' ? 'ok' : d.action === 'unchanged' ? 'muted' : 'info'}>{d.action}</Badge>{' '}
            <span className="mono">{d.kind} {d.namespace ? `${d.namespace}/` : ''}{d.name}</span>
          </div>
          {d.action !== 'unchanged' && <DiffView before={d.before} after={d.after} />}
        </Fragment>
      ))}
    </div>
  );
}

interface Props {
  cluster: string;
  gvr: GVR;
  kind: string;
  namespace: string;
  name: string;
  onClose: () => void;
}

/** Copies one object to another cluster after showing what that cluster gets. */
export function PromoteDialog({ cluster, gvr, kind, namespace, name, onClose }: Props) {
  const clusters = useApp((s) => s.clusters);
  const source = clusters.find((c) => c.id === cluster);
  const targets = useMemo(() => promoteTargets(clusters, cluster), [clusters, cluster]);
  const [to, setTo] = useState(() => firstTarget(targets));
  const [ns, setNs] = useState(namespace);
  const [images, setImages] = useState<Record<string, string>>({});
  const [withConfig, setWithConfig] = useState(true);
  const [withSecrets, setWithSecrets] = useState(false);
  // The plan shown and the request it was made for: Promote waits while a newer one is being planned.
  const [shown, setShown] = useState<{ plan: PromotePlan; request: string } | null>(null);
  const plan = shown?.plan ?? null;
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const latest = useRef('');
  const target = targets.find((c) => c.id === to);

  const request = useMemo(() => {
    const r: Record<string, unknown> = { from: cluster, to, gvr, kind, namespace, name, targetNamespace: ns.trim() || namespace };
    if (Object.keys(images).length) r.images = images;
    if (withConfig) r.withConfig = true;
    if (withSecrets) r.withSecrets = true;
    return r;
  }, [cluster, to, gvr, kind, namespace, name, ns, images, withConfig, withSecrets]);
  const requestText = JSON.stringify(request);

  useEffect(() => {
    if (!to) return;
    latest.current = requestText;
    setError('');
    const t = setTimeout(() => {
      (Kube.planPromote(request) as Promise<PromotePlan>).then(
        (p) => {
          if (latest.current === requestText) setShown({ plan: p, request: requestText });
        },
        (e) => {
          if (latest.current !== requestText) return;
          setError(errorText(e));
          setShown(null);
        },
      );
    }, PLAN_WAIT_MS);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestText]);
  useEffect(() => () => { latest.current = ''; }, []);

  const title = <><Send size={15} aria-hidden /> Promote {kind} {name}</>;
  if (targets.length === 0) {
    return (
      <Modal title={title} width={760} onClose={onClose}>
        <ErrorBox title="No other cluster" message="Add the cluster to promote to first." />
      </Modal>
    );
  }
  const n = plan ? changeCount(plan.diffs) : 0;
  const tname = target?.name ?? '';

  const promote = async () => {
    if (!plan || !target || shown?.request !== requestText) return;
    if (target.production) {
      const a = await ask({
        title: `Promote ${kind} ${name} to ${tname}?`,
        message: n === 1 ? '1 object change in a production cluster.' : `${n} objects change in a production cluster.`,
        confirmLabel: 'Promote',
        danger: true,
        typeToConfirm: tname,
      });
      if (!a.ok) return;
    }
    setBusy(true);
    try {
      const lines = (await Kube.promote(request)) as string[];
      toast.ok(`Promoted to ${tname}`, (lines ?? []).join('\n'));
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const footer = (
    <>
      {plan && <span className="muted small grow">{changeLine(n, tname)}</span>}
      <Button onClick={onClose}>Cancel</Button>
      <Button variant="primary" busy={busy} disabled={shown?.request !== requestText || n === 0 || !!target?.readOnly}
        title={target?.readOnly ? `${tname} is read-only` : undefined} onClick={promote}>Promote</Button>
    </>
  );

  return (
    <Modal title={title} width={760} onClose={onClose} footer={footer} className="promote-dialog">
      <div className="promote-route">
        <div className="promote-from">
          {source && <Avatar cluster={source} size={28} />}
          <div>
            <div className="muted small">From</div>
            <div>{source?.name ?? cluster}</div>
            <div className="mono small">{namespace ? `${namespace}/${name}` : name}</div>
          </div>
        </div>
        <ArrowRight size={18} aria-hidden />
        <div className="promote-to">
          <Field label="To">
            <select className="input" value={to} onChange={(e) => setTo(e.target.value)}>
              {targets.map((c) => (
                <option key={c.id} value={c.id}>{c.name}{c.production ? ' (production)' : ''}{c.readOnly ? ' (read-only)' : ''}</option>
              ))}
            </select>
          </Field>
          {namespace && (
            <Field label="Namespace">
              <input className="input" value={ns} onChange={(e) => setNs(e.target.value)} />
            </Field>
          )}
        </div>
      </div>
      {plan && plan.containers.length > 0 && (
        <>
          <h3 className="section-title">Images</h3>
          {plan.containers.map((c) => (
            <Field key={c.name} label={c.name}>
              <input className="input mono" data-container={c.name} value={images[c.name] ?? c.image}
                onChange={(e) => setImages({ ...images, [c.name]: e.target.value })} />
            </Field>
          ))}
        </>
      )}
      {plan && plan.configMaps.length > 0 && (
        <label className="check">
          <input type="checkbox" checked={withConfig} onChange={(e) => setWithConfig(e.target.checked)} /> Bring its config maps{' '}
          <span className="muted">{plan.configMaps.join(', ')}</span>
        </label>
      )}
      {plan && plan.secrets.length > 0 && (
        <label className="check">
          <input type="checkbox" checked={withSecrets} onChange={(e) => setWithSecrets(e.target.checked)} /> Bring its secrets, values included{' '}
          <span className="muted">{plan.secrets.join(', ')}</span>
          <div className="faint small">Off by default: clusters usually hold their own credentials.</div>
        </label>
      )}
      {plan?.notes.map((t, i) => (
        <div key={i} className="promote-note"><Info size={13} aria-hidden /> {t}</div>
      ))}
      {error && <div className="promote-error tone-bad">{error}</div>}
      {!plan && !error && <div className="center pad"><Spinner /></div>}
      {plan && (
        <>
          <h3 className="section-title">What {tname} gets</h3>
          <DiffList diffs={plan.diffs} />
          <div className="faint small">Status, identifiers, owners and addresses the cluster gives are left out, so the target makes its own. Secret values are masked here.</div>
        </>
      )}
    </Modal>
  );
}
