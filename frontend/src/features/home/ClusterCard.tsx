import { MoreHorizontal } from 'lucide-react';
import { sourceLabel } from '../../lib/clusters';
import { problems, type ClusterHealth } from '../clusters/health';
import type { Cluster } from '../../lib/records';
import { useApp, type Status } from '../../lib/store';
import { Avatar } from '../../ui/Avatar';
import { IconButton } from '../../ui/Button';
import { Badge } from '../../ui/bits';

function StatusBadge({ s }: { s?: Status }) {
  if (s?.checking) return <Badge tone="info">Checking…</Badge>;
  if (s?.ok) return <Badge tone="ok" dot>{s.version || 'ok'}</Badge>;
  if (s?.error) return <Badge tone="bad" dot>Unreachable</Badge>;
  return <Badge>Not checked</Badge>;
}

function HealthBadge({ health }: { health?: ClusterHealth }) {
  const openDialog = useApp((s) => s.openDialog);
  const issues = problems(health?.issues ?? []);
  if (!issues.length) return null;
  const tone = issues.some((i) => i.level === 'bad') ? 'bad' : 'warn';
  const text = issues.length === 1 ? issues[0].text : `${issues.length} kubeconfig problems`;
  return (
    <button type="button" className="badge-btn" title={issues.map((i) => i.text).join('\n')} onClick={(e) => { e.stopPropagation(); openDialog({ kind: 'health' }); }}>
      <Badge tone={tone}>{text}</Badge>
    </button>
  );
}

interface CardProps {
  c: Cluster;
  status?: Status;
  health?: ClusterHealth;
  onMenu: (c: Cluster, x: number, y: number) => void;
}

export function ClusterCard({ c, status, health, onMenu }: CardProps) {
  const activate = useApp((s) => s.activate);
  return (
    <div
      className="cluster-card"
      role="button"
      tabIndex={0}
      data-cluster={c.id}
      onClick={() => activate(c.id)}
      onKeyDown={(e) => e.key === 'Enter' && e.target === e.currentTarget && activate(c.id)}
      onContextMenu={(e) => { e.preventDefault(); onMenu(c, e.clientX, e.clientY); }}
    >
      <div className="cc-head">
        <Avatar cluster={c} size={40} />
        <div className="cc-title">
          <div className="cc-name" title={c.name}>{c.name}</div>
          <div className="cc-server mono faint">{c.server}</div>
        </div>
        <IconButton label="More" icon={MoreHorizontal} onClick={(e) => { e.stopPropagation(); const r = e.currentTarget.getBoundingClientRect(); onMenu(c, r.left, r.bottom + 4); }} />
      </div>
      <div className="cc-badges">
        <StatusBadge s={status} />
        {c.production && <Badge tone="bad">PRODUCTION</Badge>}
        {c.sourceKind === 'snapshot' ? <Badge tone="info">SNAPSHOT</Badge> : c.readOnly && <Badge tone="warn">READ-ONLY</Badge>}
        <Badge>{sourceLabel(c)}</Badge>
        {c.current && <Badge>current context</Badge>}
        {c.context !== c.name && <span className="faint small" title="Context">{c.context}</span>}
        <HealthBadge health={health} />
      </div>
      {status?.error && !status.checking && <div className="cc-error small">{status.error}</div>}
    </div>
  );
}
