// The Logs tab: one pod's log or a whole workload's merged log, followed live.
import { useMemo, useState } from 'react';
import { Kube } from '../../lib/api';
import type { KObj } from '../../lib/k8s/types';
import type { DetailEntry } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { EmptyState, Spinner } from '../../ui/bits';
import { LogsBody } from './LogsBody';
import {
  podContainers, podHue, savedText, shortPod, tailChoices, visibleLines, workloadSource,
  type ShowContext, type WorkloadSource,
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

// The view of one stream target; a new target (the key above) is a new view.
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
  // The buffer changes in place: its version, not its identity, says when.
  const lines = useMemo(() => visibleLines(log.shown, hidden, filter), [log.shown, log.version, hidden, filter]); // eslint-disable-line react-hooks/exhaustive-deps
  const pods = workload ? log.pods : [];
  const showChoice = workload !== null || containers.length > 1;
  const name = workload?.name ?? (target.kind === 'pod' ? target.name : '');

  const save = async () => {
    try {
      const path: string = await Kube.saveText(`${name}.log`, savedText(lines, ctx));
      if (path) toast.ok('Logs saved', path);
    } catch (e) {
      toast.error('Could not save the logs', e);
    }
  };
  const toggle = (pod: string) => {
    const next = new Set(hidden);
    if (next.has(pod)) next.delete(pod);
    else next.add(pod);
    setHidden(next);
  };

  return (
    <div className="logs">
      <div className="logs-toolbar">
        {showChoice && (
          <select className="input" value={container} title="Container" onChange={(e) => setContainer(e.target.value)}>
            {workload && <option value="">All containers</option>}
            {containers.map((c) => <option key={c} value={c}>{c}</option>)}
          </select>
        )}
        <select className="input" value={tail} title={workload ? 'Lines to start with, of each container' : 'Lines to start with'}
          onChange={(e) => setTail(Number(e.target.value))}>
          {tailChoices.map((n) => (
            <option key={n} value={n}>{n === 0 ? 'All lines' : `Last ${n}${workload ? ' each' : ''}`}</option>
          ))}
        </select>
        <label className="check"><input type="checkbox" checked={follow} onChange={(e) => setFollow(e.target.checked)} /> Follow</label>
        <label className="check"><input type="checkbox" checked={timestamps} onChange={(e) => setTimestamps(e.target.checked)} /> Timestamps</label>
        <label className="check"><input type="checkbox" checked={previous} onChange={(e) => setPrevious(e.target.checked)} /> Previous</label>
        <input className="input logs-filter" placeholder="Filter lines" value={filter} onChange={(e) => setFilter(e.target.value)} />
        {log.status === 'loading' && <Spinner size={14} />}
        {log.status === 'streaming' && follow && <span className="live-dot" title="Streaming" />}
        <span className="grow" />
        <Button size="sm" variant="ghost" onClick={() => setWrap(!wrap)}>{wrap ? "Don't wrap lines" : 'Wrap lines'}</Button>
        <Button size="sm" variant="ghost" onClick={() => setPaused(!paused)}>{paused ? 'Resume' : 'Pause'}</Button>
        <Button size="sm" variant="ghost" disabled={lines.length === 0} onClick={() => void save()}>Save the lines shown…</Button>
        <Button size="sm" variant="ghost" onClick={() => log.clear()}>Clear</Button>
      </div>
      {workload && pods.length > 0 && (
        <div className="pod-chips">
          {pods.map((p) => (
            <button key={p} type="button" className={hidden.has(p) ? 'pod-chip off' : 'pod-chip'}
              style={{ ['--hue' as string]: String(podHue(p)) }} title={`${hidden.has(p) ? 'Show' : 'Hide'} ${p}`} onClick={() => toggle(p)}>
              {shortPod(p, workload.name)}
            </button>
          ))}
          {hidden.size > 0 && <button type="button" className="link" onClick={() => setHidden(new Set())}>Show all</button>}
        </div>
      )}
      <LogsBody lines={lines} ctx={ctx} filter={filter} wrap={wrap} status={log.status} error={log.error} dropped={log.dropped}
        waiting={workload !== null && log.status === 'streaming' && lines.length === 0} stick={stick} setStick={setStick} />
    </div>
  );
}
