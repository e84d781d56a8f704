import { Camera, Plus, RefreshCw, Server, TriangleAlert } from 'lucide-react';
import { useEffect, useState } from 'react';
import { AppInfo } from '../../lib/api';
import { modLabel } from '../../lib/clusters';
import { useApp } from '../../lib/store';
import { Avatar } from '../../ui/Avatar';
import { Button } from '../../ui/Button';
import { EmptyState, KeyHint } from '../../ui/bits';
import { openSnapshot, show } from '../layout/clusterActions';
import { useClusterMenu } from '../layout/ClusterMenu';
import { healthOf as findHealth, problems, useHealth } from '../clusters/health';
import { ClusterCard } from './ClusterCard';

function Footer() {
  const [about, setAbout] = useState<{ version: string; canUpdate: boolean } | null>(null);
  useEffect(() => {
    AppInfo.about().then(setAbout, () => {});
  }, []);
  if (!about) return null;
  return (
    <footer className="home-foot faint small">
      Tarnwick {about.version} ·{' '}
      {about.canUpdate ? (
        <button type="button" className="link" onClick={() => void AppInfo.checkForUpdates().catch(() => {})}>Check for updates</button>
      ) : (
        <span title="Development builds, and apps in a folder they cannot write to, do not update themselves">updates off in this build</span>
      )}
    </footer>
  );
}

export function Home() {
  const { clusters, sourceErrors, status, openDialog, checkStatus } = useApp();
  const health = useHealth((s) => s.list);
  const [filter, setFilter] = useState('');
  const menu = useClusterMenu();
  const visible = clusters.filter((c) => !c.hidden);
  const hidden = clusters.filter((c) => c.hidden);
  const q = filter.toLowerCase();
  const shown = visible.filter((c) => `${c.name} ${c.context} ${c.server}`.toLowerCase().includes(q));
  const healthOf = (id: string) => findHealth(health, id);
  const troubled = visible.filter((c) => problems(healthOf(c.id)?.issues ?? []).length > 0);
  const mod = modLabel();

  return (
    <div className="home">
      <div className="home-head">
        <div>
          <h1 className="page-title">Clusters</h1>
          <div className="muted small">
            {visible.length} clusters · switch with <KeyHint>{mod} 1</KeyHint>…<KeyHint>{mod} 9</KeyHint> or <KeyHint>{mod} K</KeyHint>
          </div>
        </div>
        <div className="home-actions">
          <input className="input" placeholder="Filter clusters" value={filter} onChange={(e) => setFilter(e.target.value)} />
          <Button icon={RefreshCw} onClick={() => visible.forEach((c) => void checkStatus(c.id))}>Check all</Button>
          <Button icon={Camera} title="Open a .tarnwick snapshot of a namespace" onClick={() => void openSnapshot()}>Open snapshot</Button>
          <Button icon={Plus} variant="primary" onClick={() => openDialog({ kind: 'add' })}>Add cluster</Button>
        </div>
      </div>
      {troubled.length > 0 && (
        <div className="bar bar-warn">
          <TriangleAlert size={14} aria-hidden />
          <span className="bar-text">
            The kubeconfig of {troubled.length === 1 ? <b>{troubled[0].name}</b> : `${troubled.length} clusters`} has problems, such as credentials that expired or a missing plugin.
          </span>
          <Button size="sm" onClick={() => openDialog({ kind: 'health' })}>Review</Button>
        </div>
      )}
      {sourceErrors.map((e, i) => (
        <div key={i} className="source-error small">
          Could not read <span className="mono">{e.source}</span>: {e.error}
        </div>
      ))}
      {clusters.length === 0 ? (
        <EmptyState icon={Server} title="No clusters yet">
          <div>Add a kubeconfig file, paste one, or connect with a server address and a token.</div>
          <Button variant="primary" icon={Plus} onClick={() => openDialog({ kind: 'add' })}>Add a cluster</Button>
        </EmptyState>
      ) : (
        <div className="card-grid">
          {shown.map((c) => (
            <ClusterCard key={c.id} c={c} status={status[c.id]} health={healthOf(c.id)} onMenu={menu.open} />
          ))}
          <button type="button" className="cluster-card add-card" onClick={() => openDialog({ kind: 'add' })}>
            <Plus size={18} aria-hidden /> Add cluster
          </button>
        </div>
      )}
      {hidden.length > 0 && (
        <section className="hidden-list">
          <h2 className="section-title">Hidden ({hidden.length})</h2>
          {hidden.map((c) => (
            <div key={c.id} className="hidden-row">
              <Avatar cluster={c} size={24} />
              <span className="hidden-name">{c.name}</span>
              <span className="mono faint small">{c.server}</span>
              <Button size="sm" onClick={() => void show(c)}>Show</Button>
            </div>
          ))}
        </section>
      )}
      <Footer />
      {menu.element}
    </div>
  );
}
