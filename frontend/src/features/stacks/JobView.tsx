// One install or uninstall job as it goes: steps, the namespace's pods, links, notes and output.
import { ChevronDown, ChevronRight, CircleCheck, CircleDashed, CircleSlash, CircleX } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { Stacks, channel, errorText } from '../../lib/api';
import { defByKey } from '../../lib/k8s/catalog';
import { useList } from '../../lib/k8s/lists';
import { podStatus } from '../../lib/k8s/status';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { ErrorBox, SpinIcon, Spinner, StatusDot } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Markdown } from '../markdown/Markdown';
import { AccessButtons, StackLinks } from './Access';
import { CategoryIcon } from './icons';
import { chosenText, drawnText, LINE_PX, merge, offsetOf, rowsFor, type Chosen } from './output';
import { useStacks } from './store';
import type { Stack, StackJob } from './types';

const SHOWN_PODS = 14;
const NEAR_END_PX = 80;
// The output box's tallest (its height until measured).
const BOX_PX = 260;
const PAD_PX = 8;

const stepIcons = {
  done: { icon: CircleCheck, cls: 'tone-ok' },
  running: { icon: SpinIcon, cls: 'tone-info' },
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
  const rows = useRef<HTMLDivElement>(null);
  const atEnd = useRef(true);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(BOX_PX);
  const chosen = useRef<Chosen | null>(null);
  const span = rowsFor(lines.length, top, height, atEnd.current);
  const text = drawnText(lines, span);
  const shown = useRef({ lines, span, text });
  shown.current = { lines, span, text };

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !open) return;
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => setHeight(el.clientHeight));
    ro?.observe(el);
    // Where the selection lies in the whole output, read whenever it changes in the drawn rows.
    const onSelection = () => {
      const sel = document.getSelection();
      const node = rows.current?.firstChild;
      // One reaching out of the box is the engine's own, drawn rows and all.
      if (!sel || !node || sel.anchorNode !== node || sel.focusNode !== node) {
        chosen.current = null;
        return;
      }
      const { lines: ls, span: s, text: t } = shown.current;
      const prev = chosen.current;
      const next = merge(prev, s, ls, sel.anchorOffset, sel.focusOffset, t.length);
      // Collapsed at an edge by a redraw, it is still the reader's, only out of sight.
      const kept = !!prev && (next.anchor === prev.anchor || next.focus === prev.focus);
      chosen.current = sel.isCollapsed && !kept ? null : next;
    };
    document.addEventListener('selectionchange', onSelection);
    // The engines copy a collapsed selection (one scrolled out of the drawn rows) only when
    // this is refused.
    const beforeCopy = (e: Event) => chosen.current && e.preventDefault();
    el.addEventListener('beforecopy', beforeCopy);
    return () => {
      el.removeEventListener('beforecopy', beforeCopy);
      ro?.disconnect();
      document.removeEventListener('selectionchange', onSelection);
    };
  }, [open]);

  useLayoutEffect(() => {
    const el = box.current;
    // The height is known from the line count: asking the engine would lay out the page first.
    if (el && atEnd.current) el.scrollTop = lines.length * LINE_PX + 2 * PAD_PX;
    // New text in the drawn rows drops the engine's selection: it is put back from the kept one.
    const c = chosen.current;
    const node = rows.current?.firstChild;
    const sel = document.getSelection();
    if (c && node && sel) {
      const a = offsetOf(lines, span, c.anchor);
      const f = offsetOf(lines, span, c.focus);
      if (sel.anchorNode !== node || sel.focusNode !== node || sel.anchorOffset !== a || sel.focusOffset !== f) sel.setBaseAndExtent(node, a, node, f);
    }
  });

  const onCopy = (e: ClipboardEvent) => {
    const c = chosen.current;
    const node = rows.current?.firstChild;
    const sel = document.getSelection();
    if (!c || !node || sel?.anchorNode !== node || sel.focusNode !== node) return;
    e.preventDefault();
    e.clipboardData.setData('text/plain', chosenText(lines, c));
  };
  const onKeyDown = (e: KeyboardEvent) => {
    // All of it, not only the rows drawn.
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'a' && lines.length) {
      e.preventDefault();
      const all = { anchor: { line: 0, col: 0 }, focus: { line: lines.length - 1, col: lines[lines.length - 1].length } };
      const node = rows.current?.firstChild;
      if (node) document.getSelection()?.setBaseAndExtent(node, offsetOf(lines, span, all.anchor), node, offsetOf(lines, span, all.focus));
      chosen.current = all;
    }
  };

  return (
    <section className="stack-output">
      <button type="button" className="link" aria-expanded={open} onClick={onToggle}>
        {open ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
        {` Output (${lines.length} lines)`}
      </button>
      {open && (
        <pre ref={box} className="stack-output-text selectable" tabIndex={0} onCopy={onCopy} onKeyDown={onKeyDown}
          style={lines.length ? { height: Math.min(BOX_PX, lines.length * LINE_PX + 2 * PAD_PX) } : undefined}
          onScroll={(e) => {
            const el = e.currentTarget;
            const was = atEnd.current;
            atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END_PX;
            // Kept at the end, the rows drawn are the last ones wherever the scroll is.
            if (!atEnd.current) setTop(el.scrollTop);
            else if (!was) setTop(-1);
          }}>
          {lines.length ? (
            <div className="stack-output-lines" style={{ height: lines.length * LINE_PX }}>
              <div ref={rows} style={{ top: span.first * LINE_PX }}>{text}</div>
            </div>
          ) : 'Nothing yet.'}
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
