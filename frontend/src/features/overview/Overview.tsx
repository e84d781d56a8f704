// The cluster Overview: header, five counters, capacity, nodes, unhealthy pods, recent changes
// and the latest warnings, all from the shared lists and live.
import { AlertTriangle, Box, Camera, Folder, Layers, Server, type LucideIcon } from 'lucide-react';
import { memo, useEffect, useLayoutEffect, useMemo, useState } from 'react';
import { Kube, errorText } from '../../lib/api';
import { defByKey, defByKind, eventLastSeen } from '../../lib/k8s/catalog';
import { formatAge, formatBytes, formatCores, parseQuantity as parseCap } from '../../lib/k8s/format';
import { useList, useNow, usePolledList } from '../../lib/k8s/lists';
import { nodeStatus } from '../../lib/k8s/status';
import type { KObj } from '../../lib/k8s/types';
import { metricsGVR } from '../../lib/k8s/usage';
import type { Cluster } from '../../lib/records';
import { useStages } from '../../lib/frames';
import { useApp, type View } from '../../lib/store';
import { Button } from '../../ui/Button';
import { Badge, ErrorBox, Spinner } from '../../ui/bits';
import { RecentChanges } from '../history/RecentChanges';
import { RunbooksCard } from '../runbooks/RunbookViews';
import {
  allocatable, counters, eventCount, NODE_ROW_PX, nodeRowWindow, nodeUsage, podFigures, usage, warnings, type Counter,
} from './derive';
import { mark } from '../../lib/marks';
import { ResourceBar } from './ResourceBar';
import { usePodSummary } from './usePodSummary';
import { OverviewCards } from '../plugins/points';
import './overview.css';

const gvr = (key: string) => defByKey(key)!.gvr;
const counterIcons: Record<string, LucideIcon> = {
  nodes: Server, pods: Box, deployments: Layers, namespaces: Folder, events: AlertTriangle,
};

function open(kind: string, o: KObj) {
  const def = defByKind(kind);
  if (!def) return;
  useApp.getState().openDetail({ gvr: def.gvr, kind, namespace: o?.metadata?.namespace ?? '', name: o?.metadata?.name ?? '' }, true);
}

interface Info {
  version?: string;
  server?: string;
  error?: string;
}

function useInfo(cluster: string | null): Info | null {
  const [info, setInfo] = useState<Info | null>(null);
  useEffect(() => {
    setInfo(null);
    if (!cluster) return;
    let live = true;
    Promise.resolve()
      .then(() => Kube.info(cluster))
      .then(
        (r: Info) => live && setInfo({ version: r?.version ?? '', server: r?.server ?? '' }),
        (e: unknown) => live && setInfo({ error: errorText(e) }),
      );
    return () => {
      live = false;
    };
  }, [cluster]);
  return info;
}

/** False until the page had a frame to draw (a timer stands in for a hidden window's frames). */
function useAfterFirstFrame(): boolean {
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let t: ReturnType<typeof setTimeout> | null = null;
    const go = () => setReady(true);
    const f = requestAnimationFrame(() => {
      t = setTimeout(go, 0);
    });
    const fallback = setTimeout(go, 250);
    return () => {
      cancelAnimationFrame(f);
      if (t) clearTimeout(t);
      clearTimeout(fallback);
    };
  }, []);
  return ready;
}

export function Overview({ cluster, view }: { cluster: Cluster; view: View }) {
  mark('ov:render');
  useLayoutEffect(() => mark('ov:commit'));
  useEffect(() => mark('ov:effect'));
  const ns = view.namespace;
  // Opening a cluster starts many calls at once; in the window they hold back the first frame,
  // so the Overview is drawn first and asks for its data right after.
  const id = useAfterFirstFrame() ? cluster.id : null;
  const pluginCtx = useMemo(() => ({ cluster: cluster.id, namespace: ns }), [cluster.id, ns]);
  // In the window the first layout of new text is slow (each new font size and weight is looked
  // up): the cluster's layout and the header come first, then the counters, then the cards in
  // two frames, each step a short task of its own.
  const stage = useStages(true, 3);
  const info = useInfo(id);
  const nodes = useList(id, gvr('nodes'));
  const pods = useList(id, gvr('pods'), ns);
  const deployments = useList(id, gvr('deployments'), ns);
  const namespaces = useList(id, gvr('namespaces'));
  const events = useList(id, gvr('events'), ns);
  const metrics = usePolledList(id, metricsGVR('nodes'), '', 20_000);
  const podSummary = usePodSummary(pods.items);
  mark('ov:pods', () => `${pods.items.length} ${podSummary?.total}`);
  const warned = useMemo(() => warnings(events.items), [events.items]);

  if (info?.error && nodes.error && nodes.items.length === 0) {
    return (
      <div className="overview">
        <ErrorBox title={`Cannot connect to ${cluster.name}`} message={info.error} />
      </div>
    );
  }

  const cs = counters({
    nodes,
    pods: { total: pods.items.length, loading: pods.loading, summary: podSummary },
    deployments,
    namespaces,
    warnings: { count: warned.length, loading: events.loading },
  });

  return (
    <div className="overview">
      <header className="ov-head">
        <div className="grow">
          <h1 className="page-title">{cluster.name}</h1>
          <div className="small muted ov-sub">
            <span>Kubernetes {info ? (info.version ?? '') : <Spinner size={11} />}</span>
            {' · '}
            <span className="mono">{info?.server || cluster.server}</span>
            {ns && (
              <>
                {' · namespace '}
                <b>{ns}</b>
              </>
            )}
          </div>
        </div>
        {cluster.sourceKind !== 'snapshot' && (
          // A tip of our own rather than a title: the namespace picker is the page's one "Namespace" title.
          <span className="ov-tip-host">
            <Button aria-describedby="ov-snapshot-tip"
              onClick={() => useApp.getState().openDialog({ kind: 'snapshot', cluster: cluster.id, namespace: ns })}>
              <Camera size={14} aria-hidden /> Snapshot
            </Button>
            <span role="tooltip" id="ov-snapshot-tip" className="ov-tip">Save a namespace to a file others open without access to the cluster</span>
          </span>
        )}
      </header>

      <div className="ov-counters">
        {stage >= 1 && cs.map((c) => <CounterButton key={c.label} c={c} />)}
      </div>

      {id && stage >= 3 && <RunbooksCard cluster={id} namespace={ns} />}

      <div className="card-grid ov-grid">
        {stage >= 2 && (
          <>
            <CapacityCard nodes={nodes.items} metrics={metrics.items} metricsLoading={metrics.loading}
              requested={podSummary?.requested ?? { cpu: 0, memory: 0 }} scheduled={podSummary?.scheduled ?? 0} namespace={ns} />
            <NodesCard nodes={nodes.items} metrics={metrics.items} />
          </>
        )}
        {stage >= 3 && (
          <>
            {podSummary && podSummary.unhealthyCount > 0 && <UnhealthyCard pods={podSummary.unhealthy} count={podSummary.unhealthyCount} />}
            {id && <RecentChanges cluster={id} namespace={ns} />}
            <WarningsCard warnings={warned} loading={events.loading} />
            {id && <OverviewCards ctx={pluginCtx} />}
          </>
        )}
      </div>
    </div>
  );
}

function CounterButton({ c }: { c: Counter }) {
  const I = counterIcons[c.section];
  return (
    <button type="button" className={`ov-counter${c.tone ? ` tone-${c.tone}` : ''}`} data-counter={c.section}
      onClick={() => useApp.getState().setSection(c.section)}>
      <span className="ov-counter-label">
        <I size={14} aria-hidden /> {c.label}
      </span>
      <span className="ov-counter-value">{c.value}</span>
      <span className="ov-counter-line small muted">{c.line}</span>
    </button>
  );
}

function CapacityCard({ nodes, metrics, metricsLoading, requested, scheduled, namespace }: {
  nodes: readonly KObj[]; metrics: readonly KObj[]; metricsLoading: boolean;
  requested: { cpu: number; memory: number }; scheduled: number; namespace: string;
}) {
  const alloc = useMemo(() => allocatable(nodes), [nodes]);
  const used = useMemo(() => usage(metrics), [metrics]);
  return (
    <section className="card ov-capacity">
      <header className="card-head"><span className="card-title">Capacity</span></header>
      <div className="card-body ov-bars">
        <ResourceBar label="CPU requested" value={requested.cpu} max={alloc.cpu} format={formatCores} />
        <ResourceBar label="Memory requested" value={requested.memory} max={alloc.memory} format={formatBytes} />
        {used && <ResourceBar label="CPU used" value={used.cpu} max={alloc.cpu} format={formatCores} />}
        {used && <ResourceBar label="Memory used" value={used.memory} max={alloc.memory} format={formatBytes} />}
        <ResourceBar label="Pods scheduled" value={scheduled} max={alloc.pods} format={(n) => String(Math.round(n))} />
        {(namespace || (!used && !metricsLoading)) && (
          <div className="faint small">
            {namespace && `Requests of namespace ${namespace} against the whole cluster. `}
            {!used && !metricsLoading && 'Usage needs metrics-server.'}
          </div>
        )}
      </div>
    </section>
  );
}

// Pod changes come often; the node rows redraw only when nodes or metrics change. Hundreds of
// nodes: only the rows near the card's view are in the page, the rest are its scroll height.
const NodesCard = memo(function NodesCard({ nodes, metrics }: { nodes: readonly KObj[]; metrics: readonly KObj[] }) {
  mark('nodes:render', () => nodes.length);
  const byName = useMemo(() => new Map(metrics.map((m) => [m?.metadata?.name, m])), [metrics]);
  const [scrollTop, setScrollTop] = useState(0);
  const { first, last } = nodeRowWindow(nodes.length, scrollTop);
  const rows: JSX.Element[] = [];
  for (let i = first; i < last; i++) {
    const n = nodes[i];
    const st = nodeStatus(n);
    const u = nodeUsage(n, byName.get(n?.metadata?.name));
    const cap = n?.status?.capacity ?? {};
    rows.push(
      <button type="button" key={n?.metadata?.uid ?? n?.metadata?.name} className="ov-row ov-node-row" onClick={() => open('Node', n)}>
        <span className="ov-name">{String(n?.metadata?.name ?? '')}</span>
        <span><Badge tone={st.tone} dot>{st.text}</Badge></span>
        <span className="small muted">{u ? u.cpu : `${formatCores(parseCap(cap.cpu))} CPU`}</span>
        <span className="small muted">{u ? u.memory : formatBytes(parseCap(cap.memory))}</span>
      </button>,
    );
  }
  return (
    <section className="card">
      <header className="card-head"><span className="card-title">Nodes</span></header>
      <div className="card-body ov-rows ov-node-rows" onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
        <div className="ov-gap" style={{ height: first * NODE_ROW_PX }} aria-hidden />
        {rows}
        <div className="ov-gap" style={{ height: (nodes.length - last) * NODE_ROW_PX }} aria-hidden />
      </div>
    </section>
  );
});

function UnhealthyCard({ pods, count }: { pods: KObj[]; count: number }) {
  return (
    <section className="card ov-unhealthy">
      <header className="card-head"><span className="card-title">Unhealthy pods ({count})</span></header>
      <div className="card-body ov-rows">
        {pods.map((p) => {
          const st = podFigures(p).status;
          return (
            <button type="button" key={p?.metadata?.uid ?? `${p?.metadata?.namespace}/${p?.metadata?.name}`} className="ov-row ov-pod-row" onClick={() => open('Pod', p)}>
              <span className="ov-name">{String(p?.metadata?.name ?? '')}</span>
              <span className="muted small">{String(p?.metadata?.namespace ?? '')}</span>
              <span><Badge tone={st.tone} dot>{st.reason}</Badge></span>
              <span className="small muted">{st.restarts}↻</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}

const WarningsCard = memo(function WarningsCard({ warnings: list, loading }: { warnings: KObj[]; loading: boolean }) {
  const now = useNow(10_000);
  return (
    <section className="card card-wide ov-warnings">
      <header className="card-head"><span className="card-title">Warning events</span></header>
      <div className="card-body">
        {list.length === 0 ? (
          <div className="muted">{loading ? 'Loading…' : 'No warnings. All quiet.'}</div>
        ) : (
          list.map((e) => {
            const io = e?.involvedObject ?? e?.regarding ?? {};
            const count = eventCount(e);
            return (
              <button type="button" key={e?.metadata?.uid ?? e?.metadata?.name} className="ov-event" onClick={() => open('Event', e)}>
                <span className="ov-event-head">
                  <Badge tone="warn">{String(e?.reason ?? '')}</Badge>
                  <span className="mono small">{`${String(io.kind ?? '').toLowerCase()}/${String(io.name ?? '')}`}</span>
                  <span className="faint small">
                    {`${String(e?.metadata?.namespace ?? '')} · ${formatAge(eventLastSeen(e), now)} ago`}
                    {count > 1 && ` · ×${count}`}
                  </span>
                </span>
                <span className="ov-event-msg small">{String(e?.message ?? e?.note ?? '')}</span>
              </button>
            );
          })
        )}
      </div>
    </section>
  );
});
