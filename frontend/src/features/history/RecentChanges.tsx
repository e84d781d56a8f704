// The "Recent changes" card of the cluster Overview: the last 8 changes of 24 hours,
// status changes left out; absent while the cluster has no watch target.
import { useState } from 'react';
import { useNeighbours } from '../../lib/neighbours';
import { useApp } from '../../lib/store';
import { Button } from '../../ui/Button';
import { Spinner } from '../../ui/bits';
import { sinceFor } from './history';
import { TimelineList } from './TimelineList';
import { useHistory } from './useHistory';

export function RecentChanges({ cluster, namespace }: { cluster: string; namespace: string }) {
  const any = useNeighbours((s) => s.targets.some((t) => t.cluster === cluster));
  const [since] = useState(() => sinceFor(24 * 3600_000));
  const { changes } = useHistory(any ? { cluster, namespace, since, limit: 40 } : null);
  if (!any) return null;
  const kept = (changes ?? []).filter((c) => c.type !== 'status').slice(0, 8);
  return (
    <div className="card card-wide recent-changes">
      <div className="card-head">
        <span className="card-title">Recent changes</span>
        <Button size="sm" variant="ghost" onClick={() => useApp.getState().setSection('changes')}>All changes</Button>
      </div>
      <div className="card-body">
        {!changes ? <Spinner size={12} /> : kept.length === 0 ? (
          <div className="muted">No changes in the last 24 hours.</div>
        ) : (
          <TimelineList cluster={cluster} changes={kept} showNamespaces={!namespace} compact />
        )}
      </div>
    </div>
  );
}
