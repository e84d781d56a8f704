import { Bot, Info, OctagonAlert, ShieldAlert, TriangleAlert } from 'lucide-react';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Agents } from '../../lib/api';
import type { ApprovalRequest } from '../../lib/approvals';
import type { ImpactItem, ObjectDiff } from '../../lib/records';
import { useStages } from '../../lib/frames';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Badge } from '../../ui/bits';
import { DiffView, usePreparedDiff } from '../diff/DiffView';
import { actionTone, canApprove, footerText } from './agents';
import './agents.css';

export const TICK_MS = 1000;

/**
 * The footer's countdown: the one-second tick rewrites only this text node, without React, so
 * a tick costs the text and nothing else.
 */
function Countdown({ expires, others }: { expires: string; others: number }) {
  const el = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const end = Date.parse(expires);
    const draw = () => {
      const span = el.current;
      if (!span) return;
      const text = footerText(others, Number.isNaN(end) ? 0 : end - Date.now());
      const node = span.firstChild;
      if (node && node.nodeType === Node.TEXT_NODE) {
        if (node.nodeValue !== text) node.nodeValue = text;
      } else span.textContent = text;
    };
    draw();
    const t = setInterval(draw, TICK_MS);
    return () => clearInterval(t);
  }, [expires, others]);
  return <span ref={el} className="approval-left muted" />;
}

function SeverityIcon({ severity }: { severity: string }) {
  if (severity === 'danger') return <OctagonAlert size={14} className="tone-bad" aria-label="danger" />;
  if (severity === 'warning') return <TriangleAlert size={14} className="tone-warn" aria-label="warning" />;
  return <Info size={14} className="muted" aria-label="info" />;
}

function Affects({ items }: { items: ImpactItem[] }) {
  return (
    <section className="approval-impact">
      <div className="approval-heading">What this affects</div>
      <ul className="impact-list">
        {items.map((it, i) => (
          <li key={i} className={`impact-item sev-${it.severity}`}>
            <SeverityIcon severity={it.severity} />
            <span>{it.text}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

const lineCount = (t?: string) => {
  let n = 0;
  for (let i = t ? t.indexOf('\n') : -1; i >= 0; i = t!.indexOf('\n', i + 1)) n++;
  return n;
};

// A diff is worked out once it comes near the view, in slices between other work, and is drawn
// once it is ready, then stays drawn; until then a box of about its height holds its place, so
// that a plan of many objects paints at once.
function LazyDiff({ d }: { d: ObjectDiff }) {
  const box = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (near || !box.current) return;
    const root = box.current.closest('.modal-body');
    const io = new IntersectionObserver((es) => es.some((e) => e.isIntersecting) && setNear(true), { root, rootMargin: '300px 0px' });
    io.observe(box.current);
    return () => io.disconnect();
  }, [near]);
  const prepared = usePreparedDiff(d.before, d.after, near);
  const height = useMemo(() => 34 + Math.min(320, 18 * Math.max(1, Math.max(lineCount(d.before), lineCount(d.after)))), [d.before, d.after]);
  if (prepared) return <DiffView before={d.before} after={d.after} prepared={prepared} />;
  return <div ref={box} className="approval-diff-wait" style={{ height }} />;
}

function PlannedObject({ d }: { d: ObjectDiff }) {
  return (
    <section className="approval-object">
      <div className="approval-object-head">
        <Badge tone={actionTone(d.action)}>{d.action}</Badge>
        <span className="mono">{`${d.kind} ${d.namespace ? `${d.namespace}/` : ''}${d.name}`}</span>
      </div>
      {d.action !== 'unchanged' && <LazyDiff d={d} />}
    </section>
  );
}

// The window paints its frame, the summary and the first objects at once; the rest of a long
// plan follows a few objects a frame, so no single task lays out the whole plan.
const FIRST_OBJECTS = 4;
const MORE_OBJECTS = 8;

function Plan({ diffs }: { diffs: ObjectDiff[] }) {
  const steps = Math.ceil(Math.max(0, diffs.length - FIRST_OBJECTS) / MORE_OBJECTS);
  const stage = useStages(true, steps, false, true);
  const shown = Math.min(diffs.length, FIRST_OBJECTS + stage * MORE_OBJECTS);
  return (
    <>
      {diffs.slice(0, shown).map((d, i) => (
        <PlannedObject key={i} d={d} />
      ))}
    </>
  );
}

/** What the request asks for; drawn once per request, never by the countdown. */
const Body = memo(function Body({ r }: { r: ApprovalRequest }) {
  return (
    <>
      <div className="approval-summary">
        <span className="approval-summary-text">{r.summary}</span>
        <Badge tone={r.production ? 'bad' : 'info'}>{r.clusterName}</Badge>
      </div>
      {r.reason && (
        <blockquote className="approval-reason">
          <div className="approval-reason-head">{`Why, says ${r.client}:`}</div>
          <div className="approval-reason-text">{r.reason}</div>
        </blockquote>
      )}
      {!!r.impact?.length && <Affects items={r.impact} />}
      {!!r.diffs?.length && <Plan diffs={r.diffs} />}
    </>
  );
}, (a, b) => a.r.id === b.r.id);

function ProductionGate({ name, typed, onType }: { name: string; typed: string; onType: (t: string) => void }) {
  const field = useRef<HTMLInputElement>(null);
  // The field sits below the whole plan: focusing it must not scroll the window away from the
  // summary and the reason, which the user reads first. WebKit puts off the caret of a field
  // focused before it is laid out, and scrolls the field into view when it catches up, whatever
  // preventScroll says; so the field is laid out first.
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    void el.offsetTop;
    el.focus({ preventScroll: true });
  }, []);
  return (
    <div className="approval-gate">
      <div className="approval-prod tone-bad">
        <ShieldAlert size={14} aria-hidden />
        <span>
          This is the production cluster <b>{name}</b>.
        </span>
      </div>
      <label className="field">
        <span className="field-label">{`Type ${name} to approve`}</span>
        <input
          ref={field}
          className="input mono"
          value={typed}
          placeholder={name}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          onChange={(e) => onType(e.target.value)}
        />
      </label>
    </div>
  );
}

/** One request waiting for the user; closing it rejects it. */
export function ApprovalWindow({ request: r, others }: { request: ApprovalRequest; others: number }) {
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const allowed = canApprove(r, typed);

  const answer = async (approve: boolean) => {
    if (busy || (approve && !allowed)) return;
    setBusy(true);
    try {
      await Agents.decide(r.id, approve);
      toast.info(approve ? 'Approved' : 'Rejected', r.summary);
    } catch (e) {
      toast.error('Could not answer', e);
    } finally {
      setBusy(false);
    }
  };

  const title = (
    <span className="approval-title">
      <Bot size={15} aria-hidden />
      <span>{`${r.client} asks to ${r.action}`}</span>
    </span>
  );
  const footer = (
    <>
      <Countdown expires={r.expires} others={others} />
      <Button disabled={busy} onClick={() => void answer(false)}>Reject</Button>
      <Button variant={r.action === 'delete' || r.production ? 'danger' : 'primary'} disabled={!allowed} busy={busy}
        onClick={() => void answer(true)}>
        Approve
      </Button>
    </>
  );
  return (
    <Modal title={title} width={760} above className="approval" footer={footer} onClose={() => void answer(false)}>
      <Body r={r} />
      {r.production && <ProductionGate name={r.clusterName} typed={typed} onType={setTyped} />}
    </Modal>
  );
}
