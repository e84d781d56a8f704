import { Search } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { cellMatches, cellText, type Cell, type Column, type ListDef } from '../../lib/k8s/columns';
import { useList, useNow } from '../../lib/k8s/lists';
import { objectId, type KObj } from '../../lib/k8s/types';
import type { Cluster } from '../../lib/records';
import { useApp, type View } from '../../lib/store';
import { Badge, EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { ContextMenu } from '../../ui/ContextMenu';
import { KindIcon } from '../../ui/Icon';
import { canPromote, openPromote } from '../promote/open';

function CellView({ c, o, now }: { c: Column; o: KObj; now: number }) {
  const r: Cell = c.render ? c.render(o, now) : cellText(c, o, now);
  if (typeof r === 'string') return <>{r === '' ? '—' : r}</>;
  const body = r.badge ? <Badge tone={r.tone}>{r.text}</Badge> : <span className={[r.tone && `tone-${r.tone}`, r.dim && 'faint'].filter(Boolean).join(' ')}>{r.text || '—'}</span>;
  return (
    <span title={r.title || undefined}>
      {body}
      {r.extra && <> <Badge tone={r.extra.tone}>{r.extra.text}</Badge></>}
    </span>
  );
}

/** The element's width, followed as it resizes. */
function useWidth<T extends HTMLElement>(): [React.RefObject<T>, number] {
  const ref = useRef<T>(null);
  const [w, setW] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setW(el.clientWidth));
    ro.observe(el);
    setW(el.clientWidth);
    return () => ro.disconnect();
  }, []);
  return [ref, w];
}

/** A plain live table of one kind; sorting, selection and actions come with the list view. */
export function ResourceList({ cluster, view, def }: { cluster: Cluster; view: View; def: ListDef }) {
  const ns = def.namespaced ? view.namespace : '';
  const list = useList(cluster.id, def.gvr, ns);
  const now = useNow();
  const setFilter = useApp((s) => s.setFilter);
  const openDetail = useApp((s) => s.openDetail);
  const [tableRef, width] = useWidth<HTMLDivElement>();
  const columns = useMemo(() => (width > 0 && width < 980 ? def.columns.filter((c) => !c.minor) : def.columns), [def.columns, width]);
  const q = view.filter.toLowerCase();
  const rows = useMemo(
    () => (q ? list.items.filter((o) => columns.some((c) => cellMatches(c, o, now, q))) : list.items),
    [list.items, q, columns, now],
  );
  const grid = { gridTemplateColumns: columns.map((c) => c.width).join(' ') };
  const [menu, setMenu] = useState<{ x: number; y: number; o: KObj } | null>(null);

  return (
    <div className="list">
      <div className="list-head">
        <KindIcon name={def.icon} size={16} />
        <h1 className="page-title">{def.title}</h1>
        <span className="muted small">{list.loading ? '' : rows.length}</span>
        <div className="grow" />
        <label className="filter">
          <Search size={13} aria-hidden />
          <input data-list-filter className="input" placeholder="Filter" value={view.filter} onChange={(e) => setFilter(e.target.value)} />
        </label>
      </div>
      {list.error && <div className="bar bar-warn small">{list.error}</div>}
      <div className="table" role="table" ref={tableRef}>
        <div className="tr th" role="row" style={grid}>
          {columns.map((c) => (
            <div key={c.id} role="columnheader" className={['td', c.align === 'right' && 'right'].filter(Boolean).join(' ')}>{c.title}</div>
          ))}
        </div>
        <div className="tbody">
          {rows.map((o) => (
            <div key={objectId(o)} className="tr" role="row" style={grid}
              onClick={() => openDetail({ gvr: def.gvr, kind: def.kind, namespace: o?.metadata?.namespace ?? '', name: o?.metadata?.name ?? '' }, true)}
              onContextMenu={(e) => {
                if (!canPromote(def.kind, cluster.id)) return;
                e.preventDefault();
                setMenu({ x: e.clientX, y: e.clientY, o });
              }}>
              {columns.map((c) => (
                <div key={c.id} role="cell" className={['td', c.align === 'right' && 'right', c.mono && 'mono', c.wrap && 'wrap', c.id === 'name' && 'name'].filter(Boolean).join(' ')}>
                  <CellView c={c} o={o} now={now} />
                </div>
              ))}
            </div>
          ))}
        </div>
        {list.loading && <div className="center pad"><Spinner /></div>}
        {!list.loading && !list.error && rows.length === 0 && <EmptyState title={q ? 'Nothing matches the filter' : `No ${def.title.toLowerCase()}`} />}
        {!list.loading && list.error && rows.length === 0 && <ErrorBox title={`Could not list ${def.title.toLowerCase()}`} message={list.error} />}
      </div>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)} items={[{
          label: 'Promote to another cluster…',
          run: () => openPromote(cluster.id, def.gvr, def.kind, menu.o?.metadata?.namespace ?? '', menu.o?.metadata?.name ?? ''),
        }]} />
      )}
    </div>
  );
}
