import { Camera, CircleCheck, FolderOpen } from 'lucide-react';
import { useState } from 'react';
import { Kube, errorText } from '../../lib/api';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Field } from '../../ui/bits';
import { useNamespaces } from '../layout/NamespacePicker';
import { savedLine, type SnapshotResult } from './format';

interface Props {
  cluster: string;
  namespace: string;
  onClose: () => void;
}

/** Saves one namespace of a cluster to a .tarnwick file and says where it went. */
export function SnapshotDialog({ cluster, namespace, onClose }: Props) {
  const name = useApp((s) => s.clusters.find((c) => c.id === cluster)?.name) ?? cluster;
  const { names } = useNamespaces(cluster);
  const [ns, setNs] = useState(namespace ?? '');
  const [logs, setLogs] = useState(true);
  const [changes, setChanges] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [result, setResult] = useState<SnapshotResult | null>(null);
  const options = names.length ? names : ns ? [ns] : [];

  const save = async () => {
    setError('');
    setBusy(true);
    try {
      const r = (await Kube.exportSnapshot(cluster, ns, { logs, changes })) as SnapshotResult;
      if (r && r.path) setResult(r);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const reveal = async () => {
    try {
      await Kube.revealFile(result!.path);
    } catch (e) {
      toast.error('Could not show the file', e);
    }
  };

  const title = <><Camera size={15} aria-hidden /> Snapshot of a namespace</>;
  if (result) {
    const footer = (
      <>
        <Button icon={FolderOpen} onClick={() => void reveal()}>Show in folder</Button>
        <span className="grow" />
        <Button variant="primary" onClick={onClose}>Done</Button>
      </>
    );
    return (
      <Modal title={title} width={560} onClose={onClose} footer={footer} className="snapshot-dialog">
        <p className="snapshot-saved"><CircleCheck size={15} aria-hidden /> {savedLine(result)}</p>
        <div className="mono selectable snapshot-path">{result.path}</div>
        <p>Anyone with Tarnwick opens it from their file manager, or with <b>Open snapshot</b> on the clusters page, and browses it like a read-only cluster, without access to {name}.</p>
        {result.skipped && result.skipped.length > 0 && (
          <p className="muted snapshot-skipped">Left out, as your access does not allow listing them: {result.skipped.join(', ')}.</p>
        )}
      </Modal>
    );
  }
  const footer = (
    <>
      <span className="grow" />
      <Button onClick={onClose}>Cancel</Button>
      <Button variant="primary" busy={busy} disabled={!ns} onClick={() => void save()}>Save snapshot…</Button>
    </>
  );
  return (
    <Modal title={title} width={560} onClose={onClose} footer={footer} className="snapshot-dialog">
      <p>
        Saves what a namespace of <b>{name}</b> holds right now to a <code>.tarnwick</code> file: every object, its events,
        the nodes its pods run on, and what you choose below. Others open it in Tarnwick as a read-only cluster, with no access to {name}.
      </p>
      <Field label="Namespace">
        <select className="input" aria-label="Namespace" value={ns} onChange={(e) => setNs(e.target.value)}>
          {!ns && <option value="">Choose a namespace</option>}
          {[...options].sort().map((n) => <option key={n} value={n}>{n}</option>)}
        </select>
      </Field>
      <Field label="Logs" hint="The last 300 lines of each container, and of its run before the last restart. Tokens and passwords are masked.">
        <label className="check"><input type="checkbox" role="switch" aria-label="Logs" checked={logs} onChange={(e) => setLogs(e.target.checked)} /> Logs</label>
      </Field>
      <Field label="Changes" hint="The timeline Tarnwick recorded, if you watch this namespace.">
        <label className="check"><input type="checkbox" role="switch" aria-label="Changes" checked={changes} onChange={(e) => setChanges(e.target.checked)} /> Changes</label>
      </Field>
      <p className="faint small">Secret values never go in the file: only a fingerprint of each, so that changes still show.</p>
      {error && <div className="form-error tone-bad">{error}</div>}
    </Modal>
  );
}
