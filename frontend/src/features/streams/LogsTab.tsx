// The Logs tab: one pod's log or a whole workload's merged log, followed live.
import { memo, useCallback, useMemo, useRef, useState } from 'react';
import { Kube } from '../../lib/api';
import type { KObj } from '../../lib/k8s/types';
import type { DetailEntry } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { EmptyState, Spinner } from '../../ui/bits';
import { LogsBody } from './LogsBody';
import {
  ShownLines, podContainers, podHue, savedText, shortPod, tailChoices, visibleLines, workloadSource,
  type LogStatus, type ShowContext, type WorkloadSource,
} from './logs';
import { useLogStream, type LogTarget } from './useLogStream';

export interface LogsTabProps {
  cluster: string;
  entry: DetailEntry;
  object: KObj | null | undefined;
}

/** The details panel's Logs tab; "logs:NAME" as the entry's tab opens it on that container. */
export function LogsTab({ cluster, entry, object }: LogsTabProps) {
  if (entry.kind === 'Pod') {
    const first = entry.tab?.startsWith('logs:') ? entry.tab.slice(5) : undefined;
    const { init, regular } = podContainers(object);
    return (
      <LogsView key={`${cluster}|${entry.namespace}/${entry.name}`} cluster={cluster}
        target={{ kind: 'pod', namespace: entry.namespace, name: entry.name }}
        containers={[...init, ...regular]} initial={first ?? regular[0] ?? ''} />
    );
  }
  const src = workloadSource(entry.kind, object);
  if (!src) return <EmptyState title="This object has no logs of its own" />;
  return <WorkloadLogs cluster={cluster} src={src} />;
}

function WorkloadLogs({ cluster, src }: { cluster: string; src: WorkloadSource }) {
  // The live object changes often; the stream follows only what identifies it.
  const sel = JSON.stringify(src.selector);
  const target = useMemo<LogTarget>(() => ({ kind: 'workload', source: src }), [src.namespace, sel, src.name]); // eslint-disable-line react-hooks/exhaustive-deps
  return <LogsView cluster={cluster} target={target} containers={src.containers} initial="" />;
}

// The view of one stream target; a new target (the key above) is a new view. A refresh re-renders
// only the body: the toolbar and the chips keep their props between batches.
function LogsView({ cluster, target, containers, initial }: { cluster: string; target: LogTarget; containers: string[]; initial: string }) {
  const workload = target.kind === 'workload' ? target.source : null;
  const [container, setContainer] = useState(initial);
  const [tail, setTail] = useState(workload ? 200 : 500);
  const [follow, setFollow] = useState(true);
  const [previous, setPrevious] = useState(false);
  const [timestamps, setTimestamps] = useState(false);
  const [wrap, setWrap] = useState(false);
  const [filter, setFilter] = useState('');
  const [hidden, setHidden] = useState<Set<string>>(() => new Set());
  const [paused, setPaused] = useState(false);
  const [stick, setStick] = useState(true);
  const log = useLogStream(cluster, target, { container, tail, follow, previous, timestamps }, paused);

  const multi = containers.length > 1;
  const wname = workload?.name ?? null;
  const ctx = useMemo<ShowContext>(() => ({ workload: wname, timestamps, multi }), [wname, timestamps, multi]);
  // The buffer changes in place: its version, not its identity, says when. A filter or hidden
  // pods follow the live buffer line by line; a paused copy is filtered once.
  const follower = useRef<ShownLines | null>(null);
  const lines = useMemo(() => {
    if (!filter && hidden.size === 0) return log.shown;
    if (!log.buffer) return visibleLines(log.held ?? [], hidden, filter);
    let v = follower.current;
    if (!v || v.filter !== filter || v.hidden !== hidden) v = follower.current = new ShownLines(hidden, filter);
    return v.sync(log.buffer);
  }, [log.shown, log.buffer, log.held, log.version, hidden, filter]); // eslint-disable-line react-hooks/exhaustive-deps
  const pods = workload ? log.pods : noPods;
  const name = workload?.name ?? (target.kind === 'pod' ? target.name : '');

  // Stable handlers that read the latest lines, so the toolbar does not re-render per batch.
  const latest = useRef({ lines, ctx, name, clear: log.clear });
  latest.current = { lines, ctx, name, clear: log.clear };
  const save = useCallback(async () => {
    const { lines: shown, ctx: c, name: n } = latest.current;
    try {
      const path: string = await Kube.saveText(`${n}.log`, savedText(shown.slice(), c));
      if (path) toast.ok('Logs saved', path);
    } catch (e) {
      toast.error('Could not save the logs', e);
    }
  }, []);
  const clear = useCallback(() => latest.current.clear(), []);
  const toggle = useCallback((pod: string) => {
    setHidden((h) => {
      const next = new Set(h);
      if (next.has(pod)) next.delete(pod);
      else next.add(pod);
      return next;
    });
  }, []);
  const showAll = useCallback(() => setHidden(new Set()), []);

  return (
    <div className="logs">
      <Toolbar workload={workload !== null} containers={containers} container={container} setContainer={setContainer}
        tail={tail} setTail={setTail} follow={follow} setFollow={setFollow} timestamps={timestamps} setTimestamps={setTimestamps}
        previous={previous} setPrevious={setPrevious} filter={filter} setFilter={setFilter} status={log.status}
        wrap={wrap} setWrap={setWrap} paused={paused} setPaused={setPaused} empty={lines.length === 0} save={save} clear={clear} />
      {workload && pods.length > 0 && <PodChips pods={pods} workload={workload.name} hidden={hidden} toggle={toggle} showAll={showAll} />}
      <LogsBody lines={lines} ctx={ctx} filter={filter} wrap={wrap} status={log.status} error={log.error} dropped={log.dropped}
        waiting={workload !== null && log.status === 'streaming' && lines.length === 0} stick={stick} setStick={setStick} />
    </div>
  );
}

const noPods: string[] = [];

type Set1<T> = (v: T) => void;

interface ToolbarProps {
  workload: boolean;
  containers: string[];
  container: string;
  setContainer: Set1<string>;
  tail: number;
  setTail: Set1<number>;
  follow: boolean;
  setFollow: Set1<boolean>;
  timestamps: boolean;
  setTimestamps: Set1<boolean>;
  previous: boolean;
  setPrevious: Set1<boolean>;
  filter: string;
  setFilter: Set1<string>;
  status: LogStatus;
  wrap: boolean;
  setWrap: Set1<boolean>;
  paused: boolean;
  setPaused: Set1<boolean>;
  empty: boolean;
  save: () => Promise<void>;
  clear: () => void;
}

const Toolbar = memo(function Toolbar(p: ToolbarProps) {
  const { workload, containers } = p;
  const showChoice = workload || containers.length > 1;
  return (
    <div className="logs-toolbar">
      {showChoice && (
        <select className="input" value={p.container} title="Container" onChange={(e) => p.setContainer(e.target.value)}>
          {workload && <option value="">All containers</option>}
          {containers.map((c) => <option key={c} value={c}>{c}</option>)}
        </select>
      )}
      <select className="input" value={p.tail} title={workload ? 'Lines to start with, of each container' : 'Lines to start with'}
        onChange={(e) => p.setTail(Number(e.target.value))}>
        {tailChoices.map((n) => (
          <option key={n} value={n}>{n === 0 ? 'All lines' : `Last ${n}${workload ? ' each' : ''}`}</option>
        ))}
      </select>
      <label className="check"><input type="checkbox" checked={p.follow} onChange={(e) => p.setFollow(e.target.checked)} /> Follow</label>
      <label className="check"><input type="checkbox" checked={p.timestamps} onChange={(e) => p.setTimestamps(e.target.checked)} /> Timestamps</label>
      <label className="check"><input type="checkbox" checked={p.previous} onChange={(e) => p.setPrevious(e.target.checked)} /> Previous</label>
      <input className="input logs-filter" placeholder="Filter lines" value={p.filter} onChange={(e) => p.setFilter(e.target.value)} />
      {p.status === 'loading' && <Spinner size={14} />}
      {p.status === 'streaming' && p.follow && <span className="live-dot" title="Streaming" />}
      <span className="grow" />
      <Button size="sm" variant="ghost" onClick={() => p.setWrap(!p.wrap)}>{p.wrap ? "Don't wrap lines" : 'Wrap lines'}</Button>
      <Button size="sm" variant="ghost" onClick={() => p.setPaused(!p.paused)}>{p.paused ? 'Resume' : 'Pause'}</Button>
      <Button size="sm" variant="ghost" disabled={p.empty} onClick={() => void p.save()}>Save the lines shown…</Button>
      <Button size="sm" variant="ghost" onClick={p.clear}>Clear</Button>
    </div>
  );
});

const PodChips = memo(function PodChips({ pods, workload, hidden, toggle, showAll }: {
  pods: string[]; workload: string; hidden: ReadonlySet<string>; toggle: (pod: string) => void; showAll: () => void;
}) {
  return (
    <div className="pod-chips">
      {pods.map((p) => (
        <button key={p} type="button" className={hidden.has(p) ? 'pod-chip off' : 'pod-chip'}
          style={{ ['--hue' as string]: String(podHue(p)) }} title={`${hidden.has(p) ? 'Show' : 'Hide'} ${p}`} onClick={() => toggle(p)}>
          {shortPod(p, workload)}
        </button>
      ))}
      {hidden.size > 0 && <button type="button" className="link" onClick={showAll}>Show all</button>}
    </div>
  );
});
