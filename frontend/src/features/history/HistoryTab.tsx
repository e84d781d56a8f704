// The History tab of one object (every kind but Event): its changes of the last 7 days.
import { useState } from 'react';
import { toggleWatch, useNeighbours } from '../../lib/neighbours';
import { Button } from '../../ui/Button';
import { EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { recorded, sinceFor } from './history';
import { TimelineList } from './TimelineList';
import { useHistory } from './useHistory';

export const hasHistoryTab = (kind: string) => kind !== 'Event';

export function HistoryTab({ cluster, clusterName, kind, namespace, name }: {
  cluster: string; clusterName?: string; kind: string; namespace: string; name: string;
}) {
  const targets = useNeighbours((s) => s.targets);
  const [since] = useState(() => sinceFor(7 * 24 * 3600_000));
  const on = recorded(targets, cluster, namespace);
  const { changes, error } = useHistory(on ? { cluster, kind, namespace, name, since, limit: 500 } : null);
  if (!on) {
    return (
      <EmptyState title="Not recorded">
        Watch {namespace ? `namespace ${namespace}` : 'this cluster'} to record the changes of its objects.
        <div className="empty-actions">
          <Button onClick={() => void toggleWatch(cluster, namespace, clusterName)}>Watch {namespace || 'the cluster'}</Button>
        </div>
      </EmptyState>
    );
  }
  if (error) return <ErrorBox message={error} />;
  if (!changes) return <Spinner />;
  if (changes.length === 0) return <EmptyState title="No changes recorded">Tarnwick records changes while it runs, for 7 days.</EmptyState>;
  return <TimelineList cluster={cluster} changes={changes} showNamespaces={false} />;
}
