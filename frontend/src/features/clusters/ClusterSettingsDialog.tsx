import { Check } from 'lucide-react';
import { useState } from 'react';
import { Clusters } from '../../lib/api';
import { clusterColor, clusterColors, sourceLabel } from '../../lib/clusters';
import type { Cluster } from '../../lib/records';
import { useApp, type Status } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Avatar } from '../../ui/Avatar';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Field, KeyValue } from '../../ui/bits';
import { reconnect, remove } from '../layout/clusterActions';
import { IssueList } from './HealthDialog';
import { healthOf, useHealth } from './health';
import { useCloser } from './closer';
import './clusters.css';

function statusText(s: Status | undefined): string {
  if (s?.checking) return 'Checking…';
  if (s?.ok) return `Connected · ${s.version ?? ''}`;
  return s?.error || 'Not checked';
}

function Swatches({ id, color, onPick }: { id: string; color: string; onPick: (c: string) => void }) {
  const auto = clusterColor({ id });
  return (
    <div className="swatches" role="group" aria-label="Color">
      {['', ...clusterColors].map((c) => (
        <button key={c || 'auto'} type="button" className={c ? 'swatch' : 'swatch swatch-auto'} title={c ? c : 'Automatic'}
          aria-label={c || 'Automatic'} aria-pressed={color === c} style={{ backgroundColor: c || auto }} onClick={() => onPick(c)}>
          {color === c && <Check size={12} aria-hidden />}
        </button>
      ))}
    </div>
  );
}

function Toggle({ label, line, on, set, disabled }: {
  label: string; line: string; on: boolean; set: (v: boolean) => void; disabled?: boolean;
}) {
  return (
    <label className={disabled ? 'toggle-row toggle-off' : 'toggle-row'}>
      <input type="checkbox" checked={on} disabled={disabled} onChange={(e) => set(e.target.checked)} />
      <span>
        <span className="toggle-label">{label}</span>
        <span className="small faint toggle-line">{line}</span>
      </span>
    </label>
  );
}

function Settings({ c, onClose }: { c: Cluster; onClose: () => void }) {
  const status = useApp((s) => s.status[c.id]);
  const issues = healthOf(useHealth((s) => s.list), c.id)?.issues ?? [];
  const [name, setName] = useState(c.name !== c.context ? c.name : '');
  const [color, setColor] = useState(c.color ?? '');
  const snapshot = c.sourceKind === 'snapshot';
  const [production, setProduction] = useState(c.production && !snapshot);
  const [readOnly, setReadOnly] = useState(c.readOnly);
  const [busy, setBusy] = useState(false);
  const done = useCloser(onClose);

  const save = async () => {
    setBusy(true);
    try {
      await Clusters.update(c.id, { alias: name, color, hidden: c.hidden, production, readOnly, agent: c.agent ?? '' });
    } catch (e) {
      toast.error('Could not save', e);
      setBusy(false);
      return;
    }
    await useApp.getState().refresh().catch(() => {});
    setBusy(false);
    done();
  };

  const title = (
    <span className="settings-title">
      <Avatar cluster={{ id: c.id, name: name || c.context, color }} size={26} /> Cluster settings
    </span>
  );
  const footer = (
    <>
      <Button variant="danger" className="foot-left" onClick={() => void remove(c).finally(done)}>Remove</Button>
      <Button onClick={onClose}>Cancel</Button>
      <Button variant="primary" busy={busy} onClick={() => void save()}>Save</Button>
    </>
  );
  return (
    <Modal title={title} width={520} onClose={onClose} footer={footer} className="settings-dialog">
      <Field label="Display name">
        <input className="input" value={name} placeholder={c.context} autoFocus onChange={(e) => setName(e.target.value)} />
      </Field>
      <div className="field">
        <span className="field-label">Color</span>
        <Swatches id={c.id} color={color} onPick={setColor} />
      </div>
      {/* A snapshot is read-only and never production, whatever is stored: its switches show that and stay put. */}
      <Toggle label="Production cluster" line="Marked in red, and every change asks you to type the cluster's name first."
        on={production && !snapshot} set={setProduction} disabled={snapshot} />
      <Toggle label="Read-only" line="Tarnwick refuses every change to this cluster, shells included. Logs and port forwards still work."
        on={readOnly || snapshot} set={setReadOnly} disabled={snapshot} />
      {issues.length > 0 && (
        <section className="settings-health">
          <div className="section-title">Kubeconfig</div>
          <IssueList issues={issues} />
        </section>
      )}
      <KeyValue
        pairs={[
          ['Context', <span className="mono">{c.context}</span>],
          ['Server', <span className="mono">{c.server}</span>],
          ['Source', <span title={c.source}>{sourceLabel(c)} · {c.source}</span>],
          ['Status', (
            <span className="settings-status">
              {statusText(status)}
              <button type="button" className="link" onClick={() => void reconnect(c)}> Test again</button>
            </span>
          )],
        ]}
      />
    </Modal>
  );
}

/** The settings of one cluster; nothing when the id is not in the store. */
export function ClusterSettingsDialog({ cluster, onClose }: { cluster: string; onClose: () => void }) {
  const c = useApp((s) => s.clusters.find((x) => x.id === cluster));
  return c ? <Settings c={c} onClose={onClose} /> : null;
}
