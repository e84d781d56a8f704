// The Changes section of a cluster: the timeline of its watched namespaces with a window,
// filters and an offer to watch what is not recorded.
import { History } from 'lucide-react';
import { useMemo, useState } from 'react';
import { toggleWatch, useNeighbours } from '../../lib/neighbours';
import type { Cluster } from '../../lib/records';
import type { View } from '../../lib/store';
import { Button } from '../../ui/Button';
import { EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { filterChanges, filtersActive, kindsOf, noFilters, recorded, sinceFor, windows, type Filters, type WindowId } from './history';
import { TimelineList } from './TimelineList';
import { useHistory } from './useHistory';

export function ChangesSection({ cluster, view }: { cluster: Cluster; view: View }) {
  // Keyed by cluster so the window and filters start afresh for another cluster.
  return <Changes key={cluster.id} cluster={cluster} ns={view.namespace} />;
}

function Changes({ cluster, ns }: { cluster: Cluster; ns: string }) {
  const targets = useNeighbours((s) => s.targets);
  const [win, setWin] = useState<WindowId>('24h');
  const [f, setF] = useState<Filters>(noFilters);
  const any = targets.some((t) => t.cluster === cluster.id);
  const w = windows.find((x) => x.id === win)!;
  // The window start moves on with the clock once a new minute has begun.
  const minute = Math.floor(Date.now() / 60_000);
  const since = useMemo(() => sinceFor(w.ms), [w.ms, minute]);
  const q = any ? { cluster: cluster.id, namespace: ns, since, limit: 2000 } : null;
  const { changes, error } = useHistory(q);
  const shown = useMemo(() => filterChanges(changes ?? [], f), [changes, f]);
  const kinds = useMemo(() => kindsOf(changes ?? []), [changes]);

  if (!any) {
    return (
      <div className="changes-section">
        <EmptyState icon={History} title="The timeline records what you watch">
          Watch a namespace, or the whole cluster, and Tarnwick records every change while it runs: what changed, who changed it, and a diff of before and after. It also finds what changed while it was closed.
          <div className="empty-actions">
            <Button variant="primary" onClick={() => void toggleWatch(cluster.id, ns, cluster.name)}>
              Watch {ns ? `namespace ${ns}` : 'the whole cluster'}
            </Button>
          </div>
        </EmptyState>
      </div>
    );
  }
  const set = (p: Partial<Filters>) => setF({ ...f, ...p });
  return (
    <div className="changes-section">
      <div className="changes-head">
        <History size={18} aria-hidden />
        <h1 className="page-title">Changes</h1>
        <span className="changes-count faint">{changes ? shown.length : <Spinner size={12} />}</span>
        <span className="changes-scope muted">{ns ? `in ${ns}` : 'all watched namespaces'}</span>
        <div className="changes-tools">
          <select aria-label="Window" value={win} onChange={(e) => setWin(e.target.value as WindowId)}>
            {windows.map((x) => <option key={x.id} value={x.id}>{x.label}</option>)}
          </select>
          <select aria-label="Kind" value={f.kind} onChange={(e) => set({ kind: e.target.value })}>
            <option value="">All kinds</option>
            {kinds.map((k) => <option key={k} value={k}>{k}</option>)}
          </select>
          <label><input type="checkbox" checked={f.problems} onChange={(e) => set({ problems: e.target.checked })} /> Problems only</label>
          <label><input type="checkbox" checked={f.edits} onChange={(e) => set({ edits: e.target.checked })} /> Edits only</label>
          <input className="changes-filter" placeholder="Filter: image, name, kubectl…" value={f.text} onChange={(e) => set({ text: e.target.value })} />
        </div>
      </div>
      {ns && !recorded(targets, cluster.id, ns) && (
        <div className="bar bar-warn changes-unwatched">
          Namespace {ns} is not watched, so nothing of it is recorded.{' '}
          <button type="button" className="link" onClick={() => void toggleWatch(cluster.id, ns, cluster.name)}>Watch it</button>
        </div>
      )}
      <div className="changes-body">
        {error ? (
          <ErrorBox message={error} />
        ) : changes && shown.length === 0 ? (
          <EmptyState title="No changes">
            Nothing changed {w.label.toLowerCase()}{filtersActive(f) ? ' that matches the filters' : ''}.
          </EmptyState>
        ) : changes ? (
          <TimelineList cluster={cluster.id} changes={shown} showNamespaces={!ns} />
        ) : (
          <Spinner />
        )}
      </div>
    </div>
  );
}
