// "In this cluster": the running jobs of the cluster, then the installed stacks no job is changing.
import { RotateCw, Trash2 } from 'lucide-react';
import { memo, useMemo } from 'react';
import { formatAge } from '../../lib/k8s/format';
import { useNow } from '../../lib/k8s/lists';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { Badge, Spinner } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { AccessButtons, StackLinks } from './Access';
import { runStack, showJob, uninstallStack } from './flows';
import { CategoryIcon } from './icons';
import { stepProgress } from './logic';
import type { InstalledStack, Stack, StackJob } from './types';
import { Windowed, type Viewport } from './windowed';

const ROW_PX = 46;
const ROW_GAP_PX = 6;

const statusTone: Record<string, 'ok' | 'bad' | 'info'> = { installed: 'ok', failed: 'bad', installing: 'info' };

function JobRow({ cluster, job }: { cluster: string; job: StackJob }) {
  const p = stepProgress(job);
  return (
    <button type="button" className="stack-row stack-job-row" onClick={() => showJob(cluster, job)}>
      <Spinner size={14} />
      <b>{job.name}</b>
      <span className="muted">{job.action === 'uninstall' ? 'being removed from' : 'installing into'}</span>
      <span className="mono">{job.namespace}</span>
      <span className="muted small">{p.text}</span>
      <span className="stack-progress" role="progressbar" aria-valuenow={p.done} aria-valuemax={p.count}>
        <span style={{ width: `${p.count ? (p.done / p.count) * 100 : 0}%` }} />
      </span>
    </button>
  );
}

const InstalledRow = memo(function InstalledRow({ cluster, inst, stack, now, onChanged }: { cluster: Cluster; inst: InstalledStack; stack?: Stack; now: number; onChanged: () => void }) {
  const showPods = () => {
    const app = useApp.getState();
    app.setNamespace(inst.namespace);
    app.setSection('pods');
  };
  const where = { cluster: cluster.id, namespace: inst.namespace, stack: inst.id };
  const tip = inst.components.map((c) => `${c.name}: ${c.source}`).join('\n');
  return (
    <div className="stack-row stack-installed-row" data-stack={inst.id} data-namespace={inst.namespace}>
      <CategoryIcon category={stack?.category ?? ''} />
      <b>{inst.name}</b>
      <button type="button" className="link mono" onClick={showPods}>{inst.namespace}</button>
      <Badge tone={statusTone[inst.status] ?? 'muted'}>{inst.status}</Badge>
      {inst.error ? (
        <span className="tone-bad small stack-row-error">{inst.error}</span>
      ) : (
        <span className="muted small" title={tip}>
          {inst.components.length} components · updated {formatAge(inst.updated, now)} ago
        </span>
      )}
      <StackLinks links={inst.links ?? []} />
      <AccessButtons where={where} access={inst.access ?? []} links={inst.links ?? []} />
      <span className="grow" />
      {inst.inCatalog && (
        <Button size="sm" icon={RotateCw} onClick={() => runStack(cluster.id, inst.id, inst.namespace)}>
          Change its settings and run again
        </Button>
      )}
      <Button size="sm" variant="danger" icon={Trash2} onClick={() => void uninstallStack(cluster.id, inst).then((ok) => ok && onChanged())}>
        Uninstall
      </Button>
    </div>
  );
});

export function InCluster({ cluster, installed, jobs, stacks, viewport, onChanged }: {
  cluster: Cluster;
  installed: InstalledStack[];
  jobs: StackJob[];
  stacks: Stack[];
  viewport: Viewport;
  onChanged: () => void;
}) {
  const now = useNow(30_000);
  const running = useMemo(() => jobs.filter((j) => j.cluster === cluster.id && j.state === 'running'), [jobs, cluster.id]);
  const rows = useMemo(() => {
    const busy = new Set(running.map((j) => `${j.namespace}/${j.stack}`));
    return installed.filter((i) => !busy.has(`${i.namespace}/${i.id}`));
  }, [installed, running]);
  const keys = useMemo(() => rows.map((i) => `${i.namespace}/${i.id}`), [rows]);
  const byId = useMemo(() => {
    const m = new Map<string, Stack>();
    for (const s of stacks) if (!m.has(s.id)) m.set(s.id, s);
    return m;
  }, [stacks]);
  if (!running.length && !rows.length) return null;
  return (
    <section className="stacks-here">
      <h2 className="section-title">In this cluster</h2>
      {running.map((j) => <JobRow key={j.id} cluster={cluster.id} job={j} />)}
      {rows.length > 0 && (
        <Windowed viewport={viewport} keys={keys} estimate={ROW_PX} gap={ROW_GAP_PX}
          block={(n) => <InstalledRow key={keys[n]} cluster={cluster} inst={rows[n]} stack={byId.get(rows[n].id)} now={now} onChanged={onChanged} />} />
      )}
    </section>
  );
}
