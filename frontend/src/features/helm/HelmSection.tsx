import { RefreshCw, Search, Ship, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Helm, errorText } from '../../lib/api';
import { formatAge } from '../../lib/k8s/format';
import type { Cluster } from '../../lib/records';
import type { View } from '../../lib/store';
import { Button, IconButton } from '../../ui/Button';
import { Badge, EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { passesFilter, statusTone, type HelmRelease } from './helm';
import { ReleasePanel } from './ReleasePanel';

const RELOAD_MS = 20_000;
const AGE_MS = 10_000;

function useTicker(ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

/** The Helm releases of the active cluster, in the namespace picker's scope. */
export function HelmSection({ cluster, view }: { cluster: Cluster; view: View }) {
  const ns = view.namespace;
  const [list, setList] = useState<HelmRelease[] | null>(null);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');
  const [selected, setSelected] = useState<{ namespace: string; name: string } | null>(null);
  const [reloads, setReloads] = useState(0);
  const now = useTicker(AGE_MS);

  const load = useCallback(() => {
    let live = true;
    (Helm.releases(cluster.id, ns) as Promise<HelmRelease[]>).then(
      (r) => {
        if (!live) return;
        setList(r ?? []);
        setError('');
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [cluster.id, ns]);

  useEffect(() => {
    setList(null);
    setError('');
    setSelected(null);
    let stop = load();
    const t = setInterval(() => {
      stop();
      stop = load();
    }, RELOAD_MS);
    return () => {
      clearInterval(t);
      stop();
    };
  }, [load]);

  const rows = useMemo(() => (list ?? []).filter((r) => passesFilter(r, filter)), [list, filter]);
  const allNs = ns === '';
  const afterRollback = () => {
    load();
    setReloads((n) => n + 1);
  };

  return (
    <div className="helm-section">
      <div className="list helm-list">
        <div className="list-head">
          <Ship size={16} aria-hidden />
          <h1 className="page-title">Helm releases</h1>
          <span className="muted small helm-count">{list === null && !error ? <Spinner size={12} /> : rows.length}</span>
          <span className="muted small">{allNs ? 'all namespaces' : `in ${ns}`}</span>
          <div className="grow" />
          <label className="filter">
            <Search size={13} aria-hidden />
            <input className="input" placeholder="Filter releases…" value={filter} onChange={(e) => setFilter(e.target.value)} />
            {filter && <IconButton label="Clear the filter" icon={X} size={12} onClick={() => setFilter('')} />}
          </label>
          <Button size="sm" icon={RefreshCw} onClick={() => load()}>Reload</Button>
        </div>
        {error ? (
          <ErrorBox title="Could not read the Helm releases" message={error} action={<Button size="sm" onClick={() => load()}>Retry</Button>} />
        ) : list !== null && list.length === 0 ? (
          <EmptyState icon={Ship} title="No Helm releases">
            {allNs ? 'Nothing was installed with Helm in this cluster.' : `Nothing was installed with Helm in namespace ${ns}.`}
          </EmptyState>
        ) : (
          <div className={allNs ? 'table helm-table all-ns' : 'table helm-table'} role="table">
            <div className="tr th" role="row">
              <div className="td" role="columnheader">Name</div>
              {allNs && <div className="td" role="columnheader">Namespace</div>}
              <div className="td" role="columnheader">Chart</div>
              <div className="td" role="columnheader">App version</div>
              <div className="td right" role="columnheader">Revision</div>
              <div className="td" role="columnheader">Status</div>
              <div className="td right" role="columnheader">Updated</div>
            </div>
            <div className="tbody">
              {rows.map((r) => {
                const on = selected?.namespace === r.namespace && selected?.name === r.name;
                return (
                  <div key={`${r.namespace}/${r.name}`} className={on ? 'tr selected' : 'tr'} role="row" data-release={`${r.namespace}/${r.name}`}
                    onClick={() => setSelected({ namespace: r.namespace, name: r.name })}>
                    <div className="td name" role="cell">{r.name}</div>
                    {allNs && <div className="td" role="cell">{r.namespace}</div>}
                    <div className="td" role="cell">{r.chart}<span className="faint">-{r.chartVersion}</span></div>
                    <div className="td" role="cell">{r.appVersion || '—'}</div>
                    <div className="td right" role="cell">{r.revision}</div>
                    <div className="td" role="cell"><Badge tone={statusTone(r.status)}>{r.status}</Badge></div>
                    <div className="td right faint" role="cell" title={r.updated}>{r.updated ? formatAge(r.updated, now) : '—'}</div>
                  </div>
                );
              })}
            </div>
          </div>
        )}
      </div>
      {selected && (
        <ReleasePanel key={`${selected.namespace}/${selected.name}/${reloads}`} cluster={cluster} namespace={selected.namespace}
          name={selected.name} now={now} onClose={() => setSelected(null)} onRolledBack={afterRollback} />
      )}
    </div>
  );
}
