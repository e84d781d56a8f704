import { House, Plus } from 'lucide-react';
import { useState } from 'react';
import { dropOrder, modLabel } from '../../lib/clusters';
import type { Cluster } from '../../lib/records';
import { useApp, type Status } from '../../lib/store';
import { Avatar } from '../../ui/Avatar';
import { StatusDot } from '../../ui/bits';
import { reorder } from './clusterActions';
import { useClusterMenu } from './ClusterMenu';

export function statusTone(s: Status | undefined): 'checking' | 'ok' | 'bad' | 'unknown' {
  if (s?.checking) return 'checking';
  if (s?.ok) return 'ok';
  if (s?.error) return 'bad';
  return 'unknown';
}

function tooltip(c: Cluster, i: number, s: Status | undefined): string {
  const head = i < 9 ? `${c.name}  (${modLabel()}${i + 1})` : c.name;
  const tail = s?.error ? `⚠ ${s.error}` : (s?.version ?? '');
  return [head, c.server, tail].filter((x) => x !== '').join('\n');
}

export function Rail() {
  const clusters = useApp((s) => s.clusters);
  const active = useApp((s) => s.active);
  const status = useApp((s) => s.status);
  const activate = useApp((s) => s.activate);
  const openDialog = useApp((s) => s.openDialog);
  const menu = useClusterMenu();
  const [dragging, setDragging] = useState<string | null>(null);
  const [over, setOver] = useState<string | null>(null);
  const visible = clusters.filter((c) => !c.hidden);

  const drop = (target: string) => {
    const from = dragging;
    setDragging(null);
    setOver(null);
    if (!from) return;
    const order = dropOrder(clusters, from, target);
    if (order) void reorder(order);
  };

  return (
    <nav className="rail" aria-label="Clusters">
      <button type="button" className={active === null ? 'rail-btn active' : 'rail-btn'} title="All clusters" aria-label="All clusters" onClick={() => activate(null)}>
        <House size={18} aria-hidden />
      </button>
      <div className="rail-sep" />
      <div className="rail-list">
        {visible.map((c, i) => (
          <button
            key={c.id}
            type="button"
            data-cluster={c.id}
            className={['rail-btn', c.id === active && 'active', c.id === over && c.id !== dragging && 'drop-target', c.id === dragging && 'dragging'].filter(Boolean).join(' ')}
            title={tooltip(c, i, status[c.id])}
            aria-label={c.name}
            draggable
            onDragStart={(e) => {
              setDragging(c.id);
              e.dataTransfer.effectAllowed = 'move';
              e.dataTransfer.setData('text/plain', c.id);
            }}
            onDragEnd={() => {
              setDragging(null);
              setOver(null);
            }}
            onDragOver={(e) => {
              if (!dragging) return;
              e.preventDefault();
              setOver(c.id);
            }}
            onDrop={(e) => {
              e.preventDefault();
              drop(c.id);
            }}
            onClick={() => activate(c.id)}
            onContextMenu={(e) => {
              e.preventDefault();
              menu.open(c, e.clientX, e.clientY);
            }}
          >
            <Avatar cluster={c} />
            {c.production && <span className="rail-prod" aria-label="production" />}
            <span className="rail-dot"><StatusDot tone={statusTone(status[c.id])} /></span>
          </button>
        ))}
      </div>
      <button type="button" className="rail-btn rail-add" title="Add a cluster" aria-label="Add a cluster" onClick={() => openDialog({ kind: 'add' })}>
        <Plus size={18} aria-hidden />
      </button>
      {menu.element}
    </nav>
  );
}
