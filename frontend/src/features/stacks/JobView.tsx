// One install or uninstall job as it goes: steps, the namespace's pods, links, notes and output.
import { ChevronDown, ChevronRight, CircleCheck, CircleDashed, CircleSlash, CircleX, LoaderCircle } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Stacks, channel, errorText } from '../../lib/api';
import { defByKey } from '../../lib/k8s/catalog';
import { useList } from '../../lib/k8s/lists';
import { podStatus } from '../../lib/k8s/status';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { ErrorBox, Spinner, StatusDot } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Markdown } from '../markdown/Markdown';
import { AccessButtons, StackLinks } from './Access';
import { CategoryIcon } from './icons';
import { useStacks } from './store';
import type { Stack, StackJob } from './types';

const SHOWN_PODS = 14;
const NEAR_END_PX = 80;

const stepIcons = {
  done: { icon: CircleCheck, cls: 'tone-ok' },
  running: { icon: LoaderCircle, cls: 'tone-info spin' },
  failed: { icon: CircleX, cls: 'tone-bad' },
  skipped: { icon: CircleSlash, cls: 'faint' },
  waiting: { icon: CircleDashed, cls: 'faint' },
} as const;

function useFollow(id: string) {
  const [followed, setJob] = useState<StackJob | null>(null);
  // Until the first value comes, the job as the last event listed it.
  const listed = useStacks((s) => s.jobs.find((j) => j.id === id) ?? null);
  const job = followed ?? listed;
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    const ch = channel<StackJob>((j) => live && setJob(j));
    Promise.resolve()
      .then(() => Stacks.follow(id, ch))
      .catch((e: unknown) => live && setError(errorText(e)));
    return () => {
      live = false;
      ch.close();
    };
  }, [id]);
  return { job, error };
}

function Pods({ cluster, namespace }: { cluster: string; namespace: string }) {
  const pods = useList(cluster, defByKey('pods')!.gvr, namespace);
  const items = [...pods.items].sort((a, b) => String(a.metadata?.name).localeCompare(String(b.metadata?.name)));
  return (
    <section className="stack-pods">
      <h3 className="stack-group-title">Pods in {namespace} <span className="muted small">{items.length}</span></h3>
      {items.length === 0 ? (
        <p className="muted small">None yet.</p>
      ) : (
        <ul>
          {items.slice(0, SHOWN_PODS).map((p) => {
            const s = podStatus(p);
            return (
              <li key={p.metadata?.uid ?? p.metadata?.name}>
                <StatusDot tone={s.tone} />
                <span className="mono">{p.metadata?.name}</span>
                <span className="muted small">{s.ready}/{s.total}</span>
                <span className="muted small">{s.reason}</span>
              </li>
            );
          })}
          {items.length > SHOWN_PODS && <li className="muted small">…and {items.length - SHOWN_PODS} more</li>}
        </ul>
      )}
    </section>
  );
}

function Output({ lines, open, onToggle }: { lines: string[]; open: boolean; onToggle: () => void }) {
  const box = useRef<HTMLPreElement>(null);
  const atEnd = useRef(true);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [lines, open]);
  return (
    <section className="stack-output">
      <button type="button" className="link" aria-expanded={open} onClick={onToggle}>
        {open ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
        {` Output (${lines.length} lines)`}
      </button>
      {open && (
        <pre ref={box} className="stack-output-text selectable"
          onScroll={(e) => {
            const el = e.currentTarget;
            atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END_PX;
          }}>
          {lines.length ? lines.join('\n') : 'Nothing yet.'}
        </pre>
      )}
    </section>
  );
}

export function JobView({ cluster, jobId, stack, onClose }: { cluster: Cluster; jobId: string; stack?: Stack; onClose: () => void }) {
  const { job, error } = useFollow(jobId);
  const [outputOpen, setOutputOpen] = useState<boolean | null>(null);
  const name = job?.name ?? stack?.name ?? '';
  const install = (job?.action ?? 'install') !== 'uninstall';
  const running = !job || job.state === 'running';
  const done = job?.state === 'done';
  const failed = job?.state === 'failed';
  const open = outputOpen ?? failed;

  const title = done ? (install ? `${name} is running` : `${name} was removed`) : `${install ? 'Installing' : 'Uninstalling'} ${name}`;
  const showPods = () => {
    const app = useApp.getState();
    if (app.active !== cluster.id) app.activate(cluster.id);
    useApp.getState().setNamespace(job!.namespace);
    useApp.getState().setSection('pods');
    onClose();
  };

  const footer = (
    <>
      {job && running && <span className="muted small">Closing this keeps it going; it shows under Stacks.</span>}
      <span className="grow" />
      {job && running && <Button variant="danger" onClick={() => void Promise.resolve().then(() => Stacks.cancel(jobId)).catch(() => {})}>Stop</Button>}
      {job && !running && install && <Button onClick={showPods}>Show its pods</Button>}
      <Button variant={running ? 'ghost' : 'primary'} onClick={onClose}>Close</Button>
    </>
  );

  return (
    <Modal className="stack-dialog stack-job" width={720} onClose={onClose} footer={footer}
      title={<span className="stack-dialog-title"><CategoryIcon category={stack?.category ?? ''} /> {title}</span>}>
      {error && <ErrorBox title="Could not follow the job" message={error} />}
      {!job && !error && <div className="center"><Spinner /></div>}
      {job && (
        <>
          {failed && <ErrorBox title={install ? 'The stack could not be installed' : 'The stack could not be removed'} message={job.error ?? ''} />}
          {job.state === 'cancelled' && <p className="stack-cancelled">Stopped. What the finished steps did stays; run the stack again to go on.</p>}
          <ol className="stack-steps">
            {job.steps.map((s, i) => {
              const k = stepIcons[s.status as keyof typeof stepIcons] ?? stepIcons.waiting;
              return (
                <li key={i} className={`stack-step step-${s.status}`}>
                  <k.icon size={15} className={k.cls} aria-label={s.status} />
                  <span>{s.title}</span>
                  {s.detail && <span className="tone-bad small selectable">{s.detail}</span>}
                </li>
              );
            })}
          </ol>
          {install && <Pods cluster={job.cluster || cluster.id} namespace={job.namespace} />}
          {done && install && stack && (
            <section className="stack-done">
              <StackLinks links={job.links ?? []} />
              <AccessButtons long where={{ cluster: job.cluster || cluster.id, namespace: job.namespace, stack: job.stack }}
                access={stack.access ?? []} links={job.links ?? []} />
              {job.notes && <Markdown text={job.notes} className="md stack-notes" />}
            </section>
          )}
          <Output lines={job.output ?? []} open={open} onToggle={() => setOutputOpen(!open)} />
        </>
      )}
    </Modal>
  );
}
