// Rows of changes: time, icon, the object link with its tag, the summary lines and a
// toggle that opens the before/after diff. Non-compact lists head each local day.
import { AlertTriangle, CircleMinus, CirclePlus, Pencil, RefreshCw, type LucideIcon } from 'lucide-react';
import { Fragment, useState } from 'react';
import { resolveKind } from '../../lib/k8s/resolver';
import { useApp } from '../../lib/store';
import { Badge } from '../../ui/bits';
import { DiffView } from '../diff/DiffView';
import { tagText, tagTone, toggleLabel, type Change } from './history';

function icon(c: Change): [LucideIcon, string] {
  if (c.warning) return [AlertTriangle, 'tone-warn'];
  if (c.type === 'created') return [CirclePlus, 'tone-ok'];
  if (c.type === 'deleted') return [CircleMinus, 'tone-bad'];
  if (c.type === 'updated') return [Pencil, ''];
  return [RefreshCw, 'tone-muted'];
}

async function open(cluster: string, c: Change) {
  const def = await resolveKind(cluster, c.kind);
  if (!def) return;
  useApp.getState().openDetail({ gvr: def.gvr, kind: def.kind, namespace: c.namespace, name: c.name }, true);
}

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
const two = (n: number) => String(n).padStart(2, '0');

function Row({ cluster, c, showNs }: { cluster: string; c: Change; showNs: boolean }) {
  const [openDiff, setOpen] = useState(false);
  const t = new Date(c.time);
  const [I, tone] = icon(c);
  return (
    <div className="tl-row" data-change={c.id}>
      <span className="tl-time mono faint" title={t.toLocaleString()}>
        {two(t.getHours())}:{two(t.getMinutes())}:{two(t.getSeconds())}
      </span>
      <span className={`tl-icon ${tone}`}><I size={14} aria-hidden /></span>
      <div className="tl-main">
        <div className="tl-head">
          <button type="button" className="link tl-obj" onClick={() => void open(cluster, c)}>
            <span className="muted">{c.kind}</span> {showNs && c.namespace ? `${c.namespace}/` : ''}{c.name}
          </button>
          <Badge tone={tagTone(c)}>{tagText(c)}</Badge>
          {c.offline && <span className="tl-offline faint" title="Found when Tarnwick started again"> while closed</span>}
          {c.actor && <span className="tl-actor faint small">by {c.actor}</span>}
        </div>
        {(c.summary ?? []).map((l, i) => <div key={i} className="tl-line muted">{l}</div>)}
        {(c.before || c.after) && (
          <>
            <button type="button" className="link tl-toggle" onClick={() => setOpen(!openDiff)}>
              {openDiff ? '▾' : '▸'} {toggleLabel(c)}
            </button>
            {openDiff && <DiffView before={c.before ?? ''} after={c.after ?? ''} />}
          </>
        )}
      </div>
    </div>
  );
}

export function TimelineList({ cluster, changes, showNamespaces = true, compact = false }: {
  cluster: string; changes: Change[]; showNamespaces?: boolean; compact?: boolean;
}) {
  let last = '';
  return (
    <div className={`timeline${compact ? ' compact' : ''}`}>
      {changes.map((c) => {
        const d = new Date(c.time);
        const k = dayKey(d);
        const head = !compact && k !== last;
        last = k;
        return (
          <Fragment key={c.id}>
            {head && (
              <div className="tl-day faint">
                {d.toLocaleDateString(undefined, { weekday: 'long', month: 'short', day: 'numeric' }).toUpperCase()}
              </div>
            )}
            <Row cluster={cluster} c={c} showNs={showNamespaces} />
          </Fragment>
        );
      })}
    </div>
  );
}
