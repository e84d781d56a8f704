// The details panel: the opened object's header, actions and tabs beside the section, following
// the object live from the shared list of its kind.
import { ArrowLeft, Copy, MoreHorizontal, X } from 'lucide-react';
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { useHints } from '../../lib/k8s/access';
import { useList } from '../../lib/k8s/lists';
import { shellable } from '../../lib/k8s/status';
import type { KObj } from '../../lib/k8s/types';
import { layerCount } from '../../lib/layers';
import type { Cluster } from '../../lib/records';
import { selectCluster, selectView, useApp, type DetailEntry } from '../../lib/store';
import { Button, IconButton } from '../../ui/Button';
import { ContextMenu, type MenuItem } from '../../ui/ContextMenu';
import { Tabs } from '../../ui/Tabs';
import { Badge, EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { HistoryTab } from '../history/HistoryTab';
import { objectMenu } from '../lists/objectMenu';
import { YamlTab } from '../yaml/YamlTab';
import { EventsTab } from './EventsTab';
import { OverviewTab } from './overview/OverviewTab';
import { copyText } from './overview/shared';
import { bodyFor, detailTabs, dragWidth, fullHeight, loadWidth, notFoundText, parseTab, saveWidth, shownWidth } from './panel';
import { LogsTabBody, MapTabBody, RunbooksTabBody, ShellTabBody } from './streamTabs';
import { useRunbooks, type RunbookInfo } from './useRunbooks';
import { PluginDetailsSections, PluginTabBody, pluginActions, tabId, useObjectContext, usePluginTabs } from '../plugins/points';
import type { ObjectContext } from '../plugins/guard';
import './details.css';

const podsGVR = { group: '', version: 'v1', resource: 'pods' };

// Escape belongs to what has the focus when it edits text or runs a terminal.
const typingIn = (t: EventTarget | null) =>
  t instanceof Element && !!t.closest('.cm-editor, .xterm, input, textarea, select, [contenteditable="true"]');

function useInnerWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return w;
}

export function DetailsPanel() {
  const details = useApp((s) => selectView(s)!.details);
  const allNamespaces = useApp((s) => selectView(s)!.namespace === '');
  const cluster = useApp(selectCluster)!;
  const close = useApp((s) => s.closeDetail);
  const top = details[details.length - 1];
  const inner = useInnerWidth();
  const [width, setWidth] = useState(() => loadWidth(window.innerWidth));
  const drag = useRef<{ start: number; x: number } | null>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      if (useApp.getState().dialog || layerCount() > 0 || typingIn(e.target)) return;
      close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close]);

  const startDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    // From the width on screen: a stored width wider than the window is drawn narrower.
    const from = shownWidth(width, window.innerWidth);
    drag.current = { start: from, x: e.clientX };
    let last = from;
    const move = (m: MouseEvent) => {
      if (!drag.current) return;
      last = dragWidth(drag.current.start, drag.current.x, m.clientX, window.innerWidth);
      setWidth(last);
    };
    const up = () => {
      drag.current = null;
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      document.body.classList.remove('resizing');
      saveWidth(last);
    };
    document.body.classList.add('resizing');
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  return (
    <aside className="details" style={{ width: shownWidth(width, inner) }} data-width={width}>
      <div className="details-resize" role="separator" aria-orientation="vertical" aria-label="Resize the panel" onMouseDown={startDrag} />
      <PanelContent key={`${top.kind}|${top.namespace}|${top.name}`} cluster={cluster} entry={top} depth={details.length}
        allNamespaces={allNamespaces} />
    </aside>
  );
}

function PanelContent({ cluster, entry, depth, allNamespaces }: { cluster: Cluster; entry: DetailEntry; depth: number; allNamespaces: boolean }) {
  const hints = useHints();
  const list = useList(cluster.id, entry.gvr, entry.namespace && !allNamespaces ? entry.namespace : '');
  const object = list.items.find((o) => o?.metadata?.name === entry.name && (o?.metadata?.namespace ?? '') === entry.namespace);
  const setTab = useApp((s) => s.setDetailTab);
  const canExec = entry.kind === 'Pod' && hints.can(cluster.id, 'create', podsGVR, entry.namespace, 'exec');
  const runbooks = useRunbooks(cluster.id, entry.namespace, entry.kind, entry.name);
  const ctx = useObjectContext(cluster.id, entry.gvr, entry.kind, object);
  const pluginTabs = usePluginTabs(ctx);
  const tabs = [
    ...detailTabs({ kind: entry.kind, object, readOnly: cluster.readOnly, canExec, runbooks: runbooks.length }),
    ...pluginTabs.map((t) => ({ id: tabId(t), label: String(t.label ?? t.id) })),
  ];
  const selected = parseTab(entry.tab).id;
  const body = bodyFor(entry.tab, tabs);
  return (
    <>
      <Header cluster={cluster} entry={entry} object={object} depth={depth} />
      <Tabs tabs={tabs} selected={tabs.some((t) => t.id === selected) ? selected : body.id} onChange={setTab} />
      <div className={fullHeight.has(body.id) && object ? 'details-body fill' : 'details-body'} data-body={body.id}>
        {object ? (
          <Body cluster={cluster} entry={entry} object={object} body={body} ctx={ctx!} allNamespaces={allNamespaces} runbooks={runbooks}
            canShell={!cluster.readOnly && canExec && shellable(object)}
            editDenied={!hints.can(cluster.id, 'update', entry.gvr, entry.namespace)} />
        ) : list.loading ? (
          <div className="tab-pad"><Spinner /></div>
        ) : list.error ? (
          <ErrorBox message={list.error} />
        ) : (
          <EmptyState title="Not found">{notFoundText(entry.kind, entry.name, entry.namespace)}</EmptyState>
        )}
      </div>
    </>
  );
}

function Body({ cluster, entry, object, body, allNamespaces, canShell, editDenied, runbooks, ctx }: {
  ctx: ObjectContext; cluster: Cluster; entry: DetailEntry; object: KObj; body: { id: string; arg: string }; runbooks: RunbookInfo[];
  allNamespaces: boolean; canShell: boolean; editDenied: boolean;
}) {
  if (body.id.startsWith('plugin/')) return <PluginTabBody tab={body.id} ctx={ctx} />;
  switch (body.id) {
    case 'overview':
      return (
        <>
          <OverviewTab cluster={cluster.id} kind={entry.kind} object={object} allNamespaces={allNamespaces} canShell={canShell} namespaced={!!entry.namespace} />
          <div className="overview-tab plugin-sections"><PluginDetailsSections ctx={ctx} /></div>
        </>
      );
    case 'logs':
      return <LogsTabBody cluster={cluster.id} entry={entry} object={object} />;
    case 'terminal':
      return <ShellTabBody cluster={cluster.id} entry={entry} object={object} />;
    case 'runbooks':
      return <RunbooksTabBody cluster={cluster.id} entry={entry} object={object} runbooks={runbooks} />;
    case 'map':
      return <MapTabBody cluster={cluster.id} entry={entry} object={object} />;
    case 'yaml':
      return <YamlTab cluster={cluster.id} entry={entry} live={object} readOnly={cluster.readOnly} denied={editDenied} />;
    case 'history':
      return <HistoryTab cluster={cluster.id} clusterName={cluster.name} kind={entry.kind} namespace={entry.namespace} name={entry.name} />;
    default:
      return <EventsTab cluster={cluster.id} kind={entry.kind} object={object} />;
  }
}

function Header({ cluster, entry, object, depth }: { cluster: Cluster; entry: DetailEntry; object?: KObj; depth: number }) {
  const back = useApp((s) => s.backDetail);
  const close = useApp((s) => s.closeDetail);
  const setTab = useApp((s) => s.setDetailTab);
  const openDialog = useApp((s) => s.openDialog);
  const clusters = useApp((s) => s.clusters);
  const hints = useHints();
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const actions: MenuItem[] = object
    ? [
        ...objectMenu({ cluster, clusters, hints, openDetail: (tab) => setTab(tab ?? 'overview'), openDialog }, entry.gvr, entry.kind, object, true),
        ...pluginActions({ cluster: cluster.id, gvr: entry.gvr, kind: entry.kind, object }),
      ]
    : [];
  const quick = actions.filter((a) => !a.danger).slice(0, 3);
  return (
    <header className="details-head">
      <div className="details-title">
        {depth > 1 && <IconButton label="Back" icon={ArrowLeft} onClick={back} />}
        <Badge tone="info">{entry.kind}</Badge>
        {entry.namespace && <span className="small muted details-ns">{entry.namespace}</span>}
        {object?.metadata?.deletionTimestamp && <Badge tone="warn">Terminating</Badge>}
      </div>
      <div className="details-name">
        <h2 className="details-heading selectable" title={entry.name}>{entry.name}</h2>
        <IconButton label="Copy name" icon={Copy} size={13} onClick={() => void copyText(entry.name, 'Name copied')} />
      </div>
      <div className="details-actions">
        {quick.map((a) => (
          <Button key={a.label} size="sm" variant="ghost" icon={a.icon} disabled={!!a.disabled}
            title={typeof a.disabled === 'string' ? a.disabled : undefined} onClick={a.run}>
            {a.label.replace(/…$/, '')}
          </Button>
        ))}
        {object && actions.length > 0 && (
          <IconButton label="More actions" icon={MoreHorizontal} onClick={(e) => setMenu({ x: e.clientX - 160, y: e.clientY + 12 })} />
        )}
        <span className="details-spacer" />
        <IconButton label="Close (Esc)" icon={X} onClick={close} />
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={actions} onClose={() => setMenu(null)} />}
    </header>
  );
}
