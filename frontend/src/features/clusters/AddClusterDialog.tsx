import { ClipboardPaste, Eye, EyeOff, FileText, FolderOpen, KeyRound } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Clusters, errorText } from '../../lib/api';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Button, IconButton } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Tabs } from '../../ui/Tabs';
import { Field } from '../../ui/bits';
import { useCloser } from './closer';
import './clusters.css';

interface Candidate {
  path: string;
  contexts: string[];
}

const tabs = [
  { id: 'file', label: ' Kubeconfig file', icon: FileText },
  { id: 'paste', label: ' Paste kubeconfig', icon: ClipboardPaste },
  { id: 'token', label: ' Server & token', icon: KeyRound },
];

const kubeconfigHint = 'apiVersion: v1\nkind: Config\nclusters:\n  - name: …';

/** After an add: the new clusters are listed, tested and the first one opened. */
export async function finishAdd(added: Cluster[]) {
  const app = useApp.getState();
  await app.refresh().catch(() => {});
  for (const c of added) void app.checkStatus(c.id);
  if (added.length === 1) toast.ok(`Added ${added[0].name}`);
  else toast.ok(`Added ${added.length} clusters`, added.map((c) => c.name).join(', '));
  useApp.getState().activate(added[0].id);
}

function FileTab({ candidates, busy, run }: { candidates: Candidate[]; busy: boolean; run: (f: () => Promise<Cluster[]>) => void }) {
  return (
    <div className="add-file">
      <p className="muted">
        The app reads the file where it is, so clusters stay up to date when tools such as <code>gcloud</code>, <code>aws</code>{' '}
        or <code>az</code> rewrite it. The contexts of <code>~/.kube/config</code> and <code>$KUBECONFIG</code> are always shown.
      </p>
      <Button variant="primary" icon={FolderOpen} disabled={busy} onClick={() => run(() => Clusters.pickFiles())}>Choose kubeconfig files…</Button>
      {candidates.length > 0 && (
        <section className="candidates">
          <div className="section-title">Found in ~/.kube</div>
          {candidates.map((k) => (
            <div key={k.path} className="candidate">
              <div className="candidate-text">
                <div className="mono candidate-path">{k.path}</div>
                <div className="small faint">{k.contexts.join(', ')}</div>
              </div>
              <Button size="sm" disabled={busy} onClick={() => run(() => Clusters.addFile(k.path))}>Add</Button>
            </div>
          ))}
        </section>
      )}
    </div>
  );
}

export function AddClusterDialog({ onClose }: { onClose: () => void }) {
  const [tab, setTab] = useState('file');
  const [candidates, setCandidates] = useState<Candidate[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  const [server, setServer] = useState('');
  // The token lives only in this dialog's state: gone when it closes, never in a store.
  const [token, setToken] = useState('');
  const [showToken, setShowToken] = useState(false);
  const [ca, setCa] = useState('');
  const [insecure, setInsecure] = useState(false);
  const [namespace, setNamespace] = useState('');

  const done = useCloser(onClose);
  useEffect(() => {
    Clusters.discover().then(
      (r: Candidate[] | null) => setCandidates(Array.isArray(r) ? r : []),
      () => setCandidates([]),
    );
  }, []);

  const run = async (call: () => Promise<Cluster[]>) => {
    setBusy(true);
    setError('');
    let added: Cluster[];
    try {
      added = (await call()) ?? [];
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      return;
    }
    setBusy(false);
    if (!added.length) return;
    await finishAdd(added);
    done();
  };
  const start = (f: () => Promise<Cluster[]>) => void run(f);

  const pick = (id: string) => {
    setTab(id);
    setError('');
  };

  const canAdd = tab === 'paste' ? text.trim() !== '' : server.trim() !== '';
  const add = () =>
    start(() => (tab === 'paste'
      ? Clusters.addKubeconfig(name, text)
      : Clusters.addManual({ name, server, token, caData: ca, insecure, namespace })));
  const footer = tab === 'file' ? undefined : (
    <>
      <Button onClick={onClose}>Cancel</Button>
      <Button variant="primary" busy={busy} disabled={!canAdd} onClick={add}>Add cluster</Button>
    </>
  );

  return (
    <Modal title="Add a cluster" width={620} onClose={onClose} footer={footer} className="add-dialog">
      <Tabs tabs={tabs} selected={tab} onChange={pick} />
      <div className="add-body">
        {tab === 'file' && <FileTab candidates={candidates} busy={busy} run={start} />}
        {tab === 'paste' && (
          <>
            <Field label="Name" hint="Optional; shown instead of the context's name">
              <input className="input" value={name} placeholder="production-eu" autoFocus onChange={(e) => setName(e.target.value)} />
            </Field>
            <Field label="Kubeconfig" hint="Kept in the app's data folder, readable only by you">
              <textarea className="input mono" rows={12} spellCheck={false} value={text} placeholder={kubeconfigHint}
                onChange={(e) => setText(e.target.value)} />
            </Field>
          </>
        )}
        {tab === 'token' && (
          <>
            <div className="field-row">
              <Field label="Name">
                <input className="input" value={name} placeholder="staging" autoFocus onChange={(e) => setName(e.target.value)} />
              </Field>
              <Field label="Default namespace">
                <input className="input" value={namespace} placeholder="all namespaces" onChange={(e) => setNamespace(e.target.value)} />
              </Field>
            </div>
            <Field label="API server">
              <input className="input mono" value={server} placeholder="https://10.0.0.1:6443" spellCheck={false} onChange={(e) => setServer(e.target.value)} />
            </Field>
            <Field label="Bearer token" hint="A service account token, for example from kubectl create token">
              <div className="secret-box">
                <textarea className={showToken ? 'input mono' : 'input mono masked'} rows={3} spellCheck={false} autoComplete="off"
                  data-token value={token} onChange={(e) => setToken(e.target.value)} />
                <IconButton label={showToken ? 'Hide the token' : 'Show the token'} icon={showToken ? EyeOff : Eye}
                  onClick={(e) => { e.preventDefault(); setShowToken(!showToken); }} />
              </div>
            </Field>
            <Field label="CA certificate (PEM)" hint="Leave empty to trust the system's certificates">
              <textarea className="input mono" rows={4} spellCheck={false} value={ca} disabled={insecure}
                placeholder="-----BEGIN CERTIFICATE-----" onChange={(e) => setCa(e.target.value)} />
            </Field>
            <label className="check">
              <input type="checkbox" checked={insecure} onChange={(e) => setInsecure(e.target.checked)} /> Skip TLS verification (insecure)
            </label>
          </>
        )}
        {error && <div className="form-error" role="alert">{error}</div>}
      </div>
    </Modal>
  );
}
