import { CircleX, Info, TriangleAlert } from 'lucide-react';
import { useEffect } from 'react';
import { useApp } from '../../lib/store';
import { Avatar } from '../../ui/Avatar';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Spinner } from '../../ui/bits';
import { healthRows, loadHealth, useHealth, type HealthIssue } from './health';
import './clusters.css';

export function IssueList({ issues }: { issues: readonly HealthIssue[] }) {
  return (
    <ul className="issues">
      {issues.map((i, k) => {
        const I = i.level === 'bad' ? CircleX : i.level === 'warn' ? TriangleAlert : Info;
        return (
          <li key={k} className={`issue issue-${i.level}`} data-level={i.level}>
            <I size={14} aria-hidden className={`tone-${i.level === 'bad' || i.level === 'warn' ? i.level : 'info'}`} />
            <div>
              <div className="issue-text selectable">{i.text}</div>
              {i.fix && <div className="issue-fix small faint selectable">{i.fix}</div>}
            </div>
          </li>
        );
      })}
    </ul>
  );
}

export function HealthDialog({ onClose, now = Date.now() }: { onClose: () => void; now?: number }) {
  const list = useHealth((s) => s.list);
  const clusters = useApp((s) => s.clusters);
  const status = useApp((s) => s.status);
  const openDialog = useApp((s) => s.openDialog);
  useEffect(() => void loadHealth(), []);
  const rows = list ? healthRows(clusters, list, status, now) : [];

  return (
    <Modal title="Kubeconfig health" width={680} onClose={onClose} className="health-dialog"
      footer={<Button onClick={onClose}>Close</Button>}>
      {!list ? (
        <div className="center"><Spinner /></div>
      ) : rows.length === 0 ? (
        <div className="health-empty">
          <div className="empty-title">Every kubeconfig looks fine.</div>
          <div className="muted">
            Tarnwick checks certificates and tokens for expiry, credential plugins, removed auth providers, and clusters added twice.
          </div>
        </div>
      ) : (
        rows.map(({ cluster: c, issues }) => (
          <section key={c.id} className="health-row" data-cluster={c.id}>
            <header className="health-head">
              <Avatar cluster={c} size={28} />
              <div className="health-names">
                <b className="health-name">{c.name}</b>
                <span className="small faint mono">{c.context}</span>
              </div>
              <Button size="sm" onClick={() => openDialog({ kind: 'settings', cluster: c.id })}>Settings</Button>
            </header>
            <IssueList issues={issues} />
          </section>
        ))
      )}
    </Modal>
  );
}
