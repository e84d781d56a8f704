// The Map: the objects of a namespace as groups of related nodes, traffic flowing left to right.
// Everything is drawn by React from the model; cluster texts only ever land as text.
import { AlertTriangle, DoorOpen, Minus, Network, Plus, Route, Search, Scan, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { defByKind } from '../../lib/k8s/catalog';
import { ContextMenu, type MenuItem } from '../../ui/ContextMenu';
import { IconButton } from '../../ui/Button';
import { KindIcon } from '../../ui/Icon';
import { EmptyState, Spinner, StatusDot } from '../../ui/bits';
import {
  NODE_H, NODE_W, buildGraph, clampZoom, drawMap, edgePath, filterGroups, fitZoom, focusMatch, nodeBox, readConfigPref,
  shortKind, writeConfigPref, type MapFocus, type MapNode,
} from './model';
import { useMapLists } from './useMapLists';
import './map.css';

const MENU_PODS = 40;
// Groups this far (canvas pixels) above or below the view are drawn too, so scrolling shows no gap.
const OVERDRAW = 600;

export interface OpenTarget {
  kind: string;
  namespace: string;
  name: string;
}

function NodeIcon({ kind }: { kind: string }) {
  if (kind === 'Gateway') return <DoorOpen size={14} aria-hidden />;
  if (kind === 'HTTPRoute') return <Route size={14} aria-hidden />;
  const def = defByKind(kind);
  return def ? <KindIcon name={def.icon} size={14} /> : <Network size={14} aria-hidden />;
}

export function MapView({ cluster, namespace, focus, onOpen }: {
  cluster: string;
  namespace: string;
  focus?: MapFocus | null;
  onOpen: (t: OpenTarget) => void;
}) {
  const [config, setConfig] = useState(() => readConfigPref());
  const [problemsOnly, setProblemsOnly] = useState(false);
  const [search, setSearch] = useState('');
  const [zoom, setZoom] = useState(1);
  const [hover, setHover] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[] } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState({ top: 0, height: 2000 });
  const data = useMapLists(cluster, namespace, config);

  // Only the groups near the view are in the page: a map of hundreds of objects stays light.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let frame = 0;
    const update = () => {
      frame = 0;
      setViewport((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    update();
    el.addEventListener('scroll', later, { passive: true });
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(later);
    ro?.observe(el);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      el.removeEventListener('scroll', later);
      ro?.disconnect();
    };
  }, []);

  const groups = useMemo(() => buildGraph(data.lists, config), [data.lists, config]);
  const shown = useMemo(
    () => filterGroups(groups, focus ? { focus } : { problemsOnly, search }),
    [groups, focus, problemsOnly, search],
  );
  const drawing = useMemo(() => drawMap(shown), [shown]);
  const visible = useMemo(() => {
    const lo = (viewport.top - 16) / zoom - OVERDRAW;
    const hi = (viewport.top + viewport.height - 16) / zoom + OVERDRAW;
    return drawing.groups.filter((g) => g.top < hi && g.top + g.height + 50 > lo);
  }, [drawing, viewport, zoom]);
  const missingIds = useMemo(() => new Set(visible.flatMap((g) => g.group.nodes.filter((n) => n.missing).map((n) => n.id))), [visible]);
  const lit = useMemo(() => {
    if (!hover) return null;
    const s = new Set([hover]);
    for (const g of drawing.groups) for (const e of g.group.edges) {
      if (e.from === hover) s.add(e.to);
      if (e.to === hover) s.add(e.from);
    }
    return s;
  }, [hover, drawing]);

  // Ctrl (Cmd) and the wheel zoom instead of scrolling; only a non-passive listener may stop the scroll.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      if (!e.ctrlKey && !e.metaKey) return;
      e.preventDefault();
      setZoom((z) => clampZoom(z * (e.deltaY < 0 ? 1.08 : 0.92)));
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, []);

  const fit = () => {
    const el = scroller.current;
    if (el) setZoom(fitZoom(el.clientWidth, el.clientHeight, drawing.width, drawing.height));
  };

  const click = (n: MapNode, e: MouseEvent) => {
    if (n.missing) return;
    if (n.pods) {
      setMenu({
        x: e.clientX, y: e.clientY,
        items: n.pods.slice(0, MENU_PODS).map((p) => ({ label: p, run: () => onOpen({ kind: 'Pod', namespace: n.namespace, name: p }) })),
      });
      return;
    }
    onOpen({ kind: n.kind, namespace: n.namespace, name: n.name });
  };

  let message = null;
  if (data.error !== undefined) {
    message = <EmptyState icon={AlertTriangle} title="Could not read the workloads">{data.error}</EmptyState>;
  } else if (drawing.groups.length === 0 && data.loading) {
    message = <div className="center pad"><Spinner /></div>;
  } else if (drawing.groups.length === 0) {
    message = !focus && problemsOnly ? <EmptyState title="No problems">Every part of the map is healthy.</EmptyState>
      : !focus && search.trim() ? <EmptyState title="Nothing matches">Try another name.</EmptyState>
      : (
        <EmptyState title="Nothing to map">
          {focus ? 'This object is not connected to anything.' : namespace ? `Namespace ${namespace} has no workloads.` : 'There are no workloads.'}
        </EmptyState>
      );
  }

  return (
    <div className="map">
      <div className="map-tools">
        {!focus && (
          <>
            <label className="filter map-search">
              <Search size={14} aria-hidden />
              <input className="input" data-map-search placeholder="Find an app or object" value={search} onChange={(e) => setSearch(e.target.value)} />
              {search && <IconButton label="Clear" icon={X} onClick={() => setSearch('')} />}
            </label>
            <label className="map-check">
              <input type="checkbox" checked={problemsOnly} onChange={(e) => setProblemsOnly(e.target.checked)} /> Problems only
            </label>
          </>
        )}
        <label className="map-check">
          <input type="checkbox" checked={config} onChange={(e) => {
            setConfig(e.target.checked);
            writeConfigPref(e.target.checked);
          }} /> Config and storage
        </label>
        <span className="grow" />
        <IconButton label="Zoom out" icon={Minus} onClick={() => setZoom((z) => clampZoom(z / 1.2))} />
        <span className="map-zoom small">{Math.round(zoom * 100)}%</span>
        <IconButton label="Zoom in" icon={Plus} onClick={() => setZoom((z) => clampZoom(z * 1.2))} />
        <IconButton label="Fit" icon={Scan} onClick={fit} />
      </div>
      {drawing.cut > 0 && !message && (
        <div className="map-cut small muted">
          {`${drawing.cut} more parts are not drawn: ${namespace ? 'find an app above' : 'choose a namespace'} to see them.`}
        </div>
      )}
      <div className="map-scroll" ref={scroller}>
        {message ?? (
          <div className="map-size" style={{ width: drawing.width * zoom + 32, height: drawing.height * zoom + 32 }}>
            <div className="map-canvas" data-map-canvas data-map-drawn={drawing.groups.reduce((n, g) => n + g.group.nodes.length, 0)}
              data-map-groups={drawing.groups.length} style={{ width: drawing.width, height: drawing.height, transform: `scale(${zoom})` }}>
              {visible.map((g) => (
                <div key={g.group.id} className={`map-group tone-${g.group.worst}`} data-map-group={g.group.id}
                  style={{ top: g.top, width: g.width + 28, height: g.height + 50 }}>
                  <span className="map-group-title">
                    {g.group.title}
                    {!namespace && <span className="faint">{` · ${g.group.nodes[0]?.namespace ?? ''}`}</span>}
                  </span>
                </div>
              ))}
              <svg className="map-edges" width={drawing.width} height={drawing.height} aria-hidden>
                {visible.flatMap((g) => g.group.edges.map((e) => {
                  const a = g.pos.get(e.from);
                  const b = g.pos.get(e.to);
                  if (!a || !b) return null;
                  const on = lit ? e.from === hover || e.to === hover : null;
                  const missing = missingIds.has(e.to);
                  return (
                    <path key={`${e.from}>${e.to}`} d={edgePath(g.top, a, b)}
                      className={`map-edge${missing ? ' broken' : ''}${on === true ? ' lit' : on === false ? ' dim' : ''}`} />
                  );
                }))}
              </svg>
              {visible.flatMap((g) => g.group.nodes.map((n) => {
                const p = g.pos.get(n.id)!;
                const box = nodeBox(g.top, p);
                const focused = !!focus && focusMatch(n, focus);
                const dim = lit ? !lit.has(n.id) : false;
                const cls = ['map-node', `tone-${n.tone}`, n.missing && 'missing', focused && 'focused', dim && 'dim', hover === n.id && 'hover']
                  .filter(Boolean).join(' ');
                return (
                  <button key={n.id} type="button" className={cls} data-map-node={n.id}
                    style={{ left: box.left, top: box.top, width: NODE_W, height: NODE_H }}
                    title={n.missing ? `${n.kind} ${n.name} does not exist` : `${n.kind} ${n.namespace}/${n.name}`}
                    onMouseEnter={() => setHover(n.id)} onMouseLeave={() => setHover((h) => (h === n.id ? null : h))}
                    onClick={(e) => click(n, e)}>
                    <span className="map-node-name"><NodeIcon kind={n.kind} /> <span>{n.name}</span></span>
                    <span className="map-node-status small">
                      <StatusDot tone={n.tone} /> {n.status ? `${shortKind(n.kind)} · ${n.status}` : shortKind(n.kind)}
                    </span>
                  </button>
                );
              }))}
            </div>
          </div>
        )}
      </div>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} />}
    </div>
  );
}
