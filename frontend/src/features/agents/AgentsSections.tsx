import { memo } from 'react';
import { Agents } from '../../lib/api';
import { formatAge } from '../../lib/k8s/format';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Avatar } from '../../ui/Avatar';
import { Badge } from '../../ui/bits';
import { ACTIVITY_ROWS, type AgentActivity, accessRows, outcomeTone } from './agents';

const levels: { level: string; label: string }[] = [
  { level: '', label: 'Off' },
  { level: 'read', label: 'Read' },
  { level: 'write', label: 'Propose changes' },
];

async function setAccess(c: Cluster, level: string) {
  try {
    await Agents.setAccess(c.id, level);
  } catch (e) {
    toast.error('Could not change the access', e);
    return;
  }
  await useApp.getState().refresh().catch(() => undefined);
}

function AccessRow({ c }: { c: Cluster }) {
  const current = c.agent ?? '';
  return (
    <div className="agents-access-row" data-cluster={c.id}>
      <Avatar cluster={c} size={22} />
      <span className="agents-access-name">{c.name}</span>
      {c.hidden && <span className="pill" title="Hidden from the cluster list, still shared with agents">HIDDEN</span>}
      {c.production && <span className="pill pill-prod">PRODUCTION</span>}
      {c.readOnly && <span className="pill">READ-ONLY</span>}
      <span className="agents-levels" role="group" aria-label={`What agents may do on ${c.name}`}>
        {levels.map(({ level, label }) => {
          const off = level === 'write' && c.readOnly;
          return (
            <button key={label} type="button" className={current === level ? 'agents-level on' : 'agents-level'} aria-pressed={current === level}
              disabled={off} title={off ? 'Read-only clusters take no changes' : undefined} onClick={() => void setAccess(c, level)}>
              {label}
            </button>
          );
        })}
      </span>
    </div>
  );
}

export function AccessSection() {
  const clusters = useApp((s) => s.clusters);
  return (
    <section className="agents-section">
      <h3 className="agents-heading">What agents may do, by cluster</h3>
      <div className="agents-access">
        {accessRows(clusters).map((c) => (
          <AccessRow key={c.id} c={c} />
        ))}
      </div>
    </section>
  );
}

const ActivityRow = memo(function ActivityRow({ a, age }: { a: AgentActivity; age: string }) {
  const where = `${a.cluster ? `${a.cluster} · ` : ''}${a.detail ?? ''}`;
  return (
    <div className="agents-activity-row">
      <span className="agents-age faint">{age}</span>
      <span className="agents-client">{a.client}</span>
      <span className="agents-tool mono">{a.tool}</span>
      <span className="agents-detail muted" title={a.detail}>{where}</span>
      <Badge tone={outcomeTone(a.outcome)}>{a.outcome}</Badge>
    </div>
  );
}, (x, y) => x.age === y.age && sameEntry(x.a, y.a));

const sameEntry = (x: AgentActivity, y: AgentActivity) =>
  x.time === y.time && x.client === y.client && x.tool === y.tool && x.cluster === y.cluster && x.detail === y.detail && x.outcome === y.outcome;

/**
 * Keys that follow an entry as newer ones push it down, so that each new entry adds one row
 * instead of rewriting them all; equal entries are told apart by their order.
 */
function entryKeys(list: AgentActivity[]): string[] {
  const seen = new Map<string, number>();
  return list.map((a) => {
    const k = JSON.stringify([a.time, a.client, a.tool, a.cluster ?? '', a.detail ?? '', a.outcome]);
    const n = seen.get(k) ?? 0;
    seen.set(k, n + 1);
    return `${k}#${n}`;
  });
}

export function ActivitySection({ list }: { list: AgentActivity[] }) {
  const now = Date.now();
  const shown = list.slice(0, ACTIVITY_ROWS);
  const keys = entryKeys(shown);
  return (
    <section className="agents-section">
      <h3 className="agents-heading">Recent activity</h3>
      {list.length === 0 ? (
        <div className="muted">No agent has called Tarnwick yet.</div>
      ) : (
        <div className="agents-activity">
          {shown.map((a, i) => (
            <ActivityRow key={keys[i]} a={a} age={formatAge(a.time, now)} />
          ))}
        </div>
      )}
    </section>
  );
}
