// The list view of one kind: heading, count, filter, bulk selection, create button, the table.
import { FileText, Plus, Search, SquareTerminal, Trash2, X } from 'lucide-react';
import { useCallback, useMemo, useState } from 'react';
import type { Column, ListDef } from '../../lib/k8s/columns';
import { deniedHint, useHints } from '../../lib/k8s/access';
import { useList, usePolledList } from '../../lib/k8s/lists';
import { shellable } from '../../lib/k8s/status';
import { objectId, type KObj } from '../../lib/k8s/types';
import { metricsGVR, usageColumns } from '../../lib/k8s/usage';
import { createTemplate } from '../../lib/k8s/templates';
import type { Cluster } from '../../lib/records';
import { useApp, type View } from '../../lib/store';
import { ContextMenu, type MenuItem } from '../../ui/ContextMenu';
import { EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { KindIcon } from '../../ui/Icon';
import { deleteFlow } from './flows';
import { objectMenu } from './objectMenu';
import { Table, type RowAction } from './Table';
import { useRowFilter } from './useRowFilter';
import { pluginActions, usePluginColumns, withPluginColumns } from '../plugins/points';

const noMetrics: KObj[] = [];

function useUsage(cluster: string, def: ListDef, ns: string): Column[] {
  const kind = def.gvr.group === '' && (def.gvr.resource === 'pods' || def.gvr.resource === 'nodes') ? def.gvr.resource : null;
  const m = usePolledList(kind ? cluster : null, kind ? metricsGVR(kind) : null, kind === 'pods' ? ns : '');
  const items = m.error ? noMetrics : m.items;
  return useMemo(() => (kind ? usageColumns(items, kind === 'nodes') : []), [items, kind]);
}

export function ResourceList({ cluster, view, def }: { cluster: Cluster; view: View; def: ListDef }) {
  const ns = def.namespaced ? view.namespace : '';
  const list = useList(cluster.id, def.gvr, ns);
  const hints = useHints();
  const clusters = useApp((s) => s.clusters);
  const setFilter = useApp((s) => s.setFilter);
  const openDetail = useApp((s) => s.openDetail);
  const openDialog = useApp((s) => s.openDialog);
  const readOnly = cluster.readOnly;
  const editable = def.kind !== 'Event' && !readOnly;
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const usage = useUsage(cluster.id, def, ns);
  const extra = usePluginColumns(def.kind);

  const columns = useMemo(() => {
    const cols = ns ? def.columns.filter((c) => c.id !== 'namespace') : def.columns.slice();
    if (usage.length) cols.splice(Math.max(0, cols.length - 1), 0, ...usage);
    return withPluginColumns(cols, extra);
  }, [def.columns, ns, usage, extra]);
  // The rows follow the typed text as soon as they are found; the box never waits for them.
  const { filtered, ready: filterReady, warm: warmFilter } = useRowFilter(list.items, columns, view.filter, !list.loading && list.items.length > 0);

  const last = view.details[view.details.length - 1];
  const selectedUid = useMemo(() => {
    if (!last || last.kind !== def.kind) return undefined;
    const o = list.items.find((x) => x?.metadata?.name === last.name && (x?.metadata?.namespace ?? '') === last.namespace);
    return o ? objectId(o) : undefined;
  }, [last, def.kind, list.items]);

  const open = useCallback(
    (o: KObj, tab?: string) => openDetail({ gvr: def.gvr, kind: def.kind, namespace: o?.metadata?.namespace ?? '', name: o?.metadata?.name ?? '', ...(tab ? { tab } : {}) }, true),
    [openDetail, def.gvr, def.kind],
  );
  const onOpen = useCallback((o: KObj) => open(o), [open]);

  const canIn = (verb: string, namespace: string, sub = '', g = def.gvr) => hints.can(cluster.id, verb, g, namespace, sub);
  const actions = useMemo<RowAction[]>(() => {
    const a: RowAction[] = [];
    if (def.kind === 'Pod') {
      a.push({ label: 'Logs', icon: FileText, shown: () => true, run: (o) => open(o, 'logs') });
      if (!readOnly) {
        a.push({
          label: 'Shell', icon: SquareTerminal,
          shown: (o) => shellable(o) && hints.can(cluster.id, 'create', def.gvr, o?.metadata?.namespace ?? '', 'exec'),
          run: (o) => open(o, 'shell'),
        });
      }
    }
    if (editable) {
      a.push({
        label: 'Delete', icon: Trash2, danger: true,
        shown: (o) => hints.can(cluster.id, 'delete', def.gvr, o?.metadata?.namespace ?? ''),
        run: (o) => void deleteFlow(cluster.id, def.gvr, def.kind, [o]),
      });
    }
    return a;
    // The hint cache's answers change its version, which re-renders this view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [def.kind, def.gvr, readOnly, editable, cluster.id, open, hints, hints.getVersion()]);

  const onMenu = useCallback(
    (o: KObj, x: number, y: number) =>
      setMenu({
        x, y,
        items: [
          ...objectMenu({ cluster, clusters, hints, openDetail: (tab) => open(o, tab), openDialog, onDeleted: undefined }, def.gvr, def.kind, o, false),
          ...pluginActions({ cluster: cluster.id, gvr: def.gvr, kind: def.kind, object: o }),
        ],
      }),
    [cluster, clusters, hints, open, openDialog, def.gvr, def.kind],
  );

  const selected = useMemo(() => (selection.size ? list.items.filter((o) => selection.has(objectId(o))) : []), [list.items, selection]);
  const bulkAllowed = selected.every((o) => canIn('delete', o?.metadata?.namespace ?? ''));
  const bulkDelete = async () => {
    const r = await deleteFlow(cluster.id, def.gvr, def.kind, selected);
    if (r.deleted) setSelection(new Set());
    else if (r.failed.length) setSelection(new Set(r.failed.map(objectId)));
  };
  const createAllowed = canIn('create', ns);
  const title = def.title.toLowerCase();
  const total = list.items.length;
  const shownTotal = filtered.items.length;
  const count =
    (list.loading && total === 0) || !filterReady ? <Spinner size={12} /> : filtered.rows.length !== shownTotal ? `${filtered.rows.length} / ${shownTotal}` : String(shownTotal);

  return (
    <div className="list" data-list={def.key}>
      <div className="list-head">
        <KindIcon name={def.icon} size={16} />
        <h1 className="page-title">{def.title}</h1>
        <span className="muted small list-count" data-filter={filtered.text}>{count}</span>
        {list.loading && total > 0 && <Spinner size={12} />}
        {def.namespaced && <span className="faint small list-scope">{ns ? `in ${ns}` : 'all namespaces'}</span>}
        <div className="grow" />
        {editable && selection.size > 0 && (
          <div className="list-bulk">
            <span className="small">{selection.size} selected</span>
            <button type="button" className="btn btn-danger btn-sm" disabled={!bulkAllowed} title={bulkAllowed ? undefined : deniedHint} onClick={() => void bulkDelete()}>
              <Trash2 size={13} aria-hidden /> Delete
            </button>
            <button type="button" className="btn btn-sm" onClick={() => setSelection(new Set())}>Clear selection</button>
          </div>
        )}
        <label className="filter">
          <Search size={13} aria-hidden />
          <input data-list-filter className="input" placeholder={`Filter ${title}…  (app=web)`} value={view.filter} onChange={(e) => setFilter(e.target.value)} onPointerEnter={warmFilter} onFocus={warmFilter} />
          {view.filter && (
            <button type="button" className="icon-btn" aria-label="Clear the filter" title="Clear the filter" onClick={() => setFilter('')}>
              <X size={12} aria-hidden />
            </button>
          )}
        </label>
        {editable && (
          <button type="button" className="btn btn-primary btn-sm" disabled={!createAllowed} title={createAllowed ? undefined : deniedHint}
            onClick={() => openDialog({ kind: 'create', text: createTemplate(def, ns) })}>
            <Plus size={13} aria-hidden /> Create
          </button>
        )}
      </div>
      {list.error && total > 0 && <div className="bar bar-warn small">{list.error} — retrying…</div>}
      {list.error && total === 0 ? (
        <ErrorBox title={`Could not list ${title}`} message={list.error} />
      ) : !list.loading && total === 0 ? (
        <EmptyState title={`No ${title}`}>{ns ? `There are none in namespace ${ns}.` : 'There are none in this cluster.'}</EmptyState>
      ) : list.loading && total === 0 ? (
        <div className="center pad"><Spinner /></div>
      ) : (
        <Table items={filtered.items} shown={filtered.shown} columns={columns} defaultSort={def.defaultSort} filter={filtered.text} selectedUid={selectedUid}
          onOpen={onOpen} actions={actions} selection={editable ? selection : undefined} onSelection={editable ? setSelection : undefined} onMenu={onMenu} />
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
    </div>
  );
}
