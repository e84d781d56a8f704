import { memo, useEffect, useMemo, useRef, useState, useLayoutEffect } from 'react';
import { countChanges, diffHunks, lineDiff, prepareDiffSteps, type DiffLine, type PreparedDiff } from '../../lib/diff';

const mark = { add: '+', del: '−', same: ' ' };

// Long diffs draw only the rows in view; rows have fixed heights (see .diff-line and .diff-fold).
export const LINE_PX = 18;
export const FOLD_PX = 24;
const WINDOW_FROM = 300;
const OVERSCAN = 20;
const VIEW_PX = 420;

type Row = DiffLine | { skipped: number };

function Line({ l }: { l: DiffLine }) {
  return (
    <div className={`diff-line diff-${l.kind}`}>
      <span className="diff-num">{l.a ?? ''}</span>
      <span className="diff-num">{l.b ?? ''}</span>
      <span className="diff-mark">{mark[l.kind]}</span>
      <span className="diff-text">{l.text === '' ? ' ' : l.text}</span>
    </div>
  );
}

function RowView({ r }: { r: Row }) {
  return 'skipped' in r ? (
    <div className="diff-fold">⋯ {r.skipped} unchanged line{r.skipped === 1 ? '' : 's'}</div>
  ) : (
    <Line l={r} />
  );
}

const rowPx = (r: Row) => ('skipped' in r ? FOLD_PX : LINE_PX);

/** The first row whose bottom lies below y (tops are the rows' start offsets, ascending). */
function rowAt(tops: Float64Array, y: number): number {
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function Windowed({ rows }: { rows: Row[] }) {
  const body = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(VIEW_PX);
  const tops = useMemo(() => {
    const t = new Float64Array(rows.length + 1);
    for (let i = 0; i < rows.length; i++) t[i + 1] = t[i] + rowPx(rows[i]);
    return t;
  }, [rows]);
  // The box's height as the engine lays it out, told after its layout rather than asked for
  // in the commit (which would lay out the whole page there and then).
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    if (typeof ResizeObserver === 'undefined') {
      setHeight(el.clientHeight || VIEW_PX);
      return;
    }
    const ro = new ResizeObserver((es) => {
      const h = Math.round(es[es.length - 1].contentRect.height);
      if (h > 0) setHeight(h);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const first = Math.max(0, rowAt(tops, top) - OVERSCAN);
  const last = Math.min(rows.length, rowAt(tops, top + height) + 1 + OVERSCAN);
  return (
    <div ref={body} className="diff-body mono selectable" onScroll={(e) => setTop(e.currentTarget.scrollTop)}>
      <div style={{ height: tops[first] }} />
      <div className="diff-rows">
        {rows.slice(first, last).map((r, i) => (
          <RowView key={first + i} r={r} />
        ))}
      </div>
      <div style={{ height: tops[rows.length] - tops[last] }} />
    </div>
  );
}

// Runs the diff's steps a few milliseconds at a time, each slice a task of its own, so a long
// diff never holds the page up; null until the last step is done.
const SLICE_MS = 4;

export function usePreparedDiff(before: string | null | undefined, after: string | null | undefined, on = true): PreparedDiff | null {
  const [done, setDone] = useState<{ before: typeof before; after: typeof after; diff: PreparedDiff } | null>(null);
  useEffect(() => {
    if (!on) return;
    const steps = prepareDiffSteps(before ?? '', after ?? '');
    const ch = new MessageChannel();
    let stopped = false;
    ch.port1.onmessage = () => {
      if (stopped) return;
      const end = performance.now() + SLICE_MS;
      for (;;) {
        const r = steps.next();
        if (r.done) {
          setDone({ before, after, diff: r.value });
          return;
        }
        if (performance.now() >= end) break;
      }
      ch.port2.postMessage(0);
    };
    ch.port2.postMessage(0);
    return () => {
      stopped = true;
      ch.port1.close();
    };
  }, [before, after, on]);
  return done && done.before === before && done.after === after ? done.diff : null;
}

/** The line diff of two texts; `prepared`, when given, is their diff worked out beforehand. */
export const DiffView = memo(function DiffView({ before, after, prepared }: { before?: string | null; after?: string | null; prepared?: PreparedDiff }) {
  const [whole, setWhole] = useState(false);
  const lines = useMemo(() => prepared?.lines ?? lineDiff(before ?? '', after ?? ''), [before, after, prepared]);
  const counts = useMemo(() => prepared?.counts ?? countChanges(lines), [lines, prepared]);
  const rows = useMemo<Row[]>(() => {
    if (whole) return lines;
    if (prepared) return prepared.rows;
    const out: Row[] = [];
    for (const h of diffHunks(lines)) {
      if ('skipped' in h) out.push(h);
      else for (const l of h.lines) out.push(l);
    }
    return out;
  }, [lines, whole, prepared]);

  if (counts.add === 0 && counts.del === 0) return <div className="diff-none muted">No difference in what the object asks for.</div>;
  return (
    <div className="diff">
      <div className="diff-head">
        <span className="tone-ok">+{counts.add}</span>
        <span className="tone-bad">−{counts.del}</span>
        <button type="button" className="link" onClick={() => setWhole(!whole)}>
          {whole ? 'Changes only' : 'Whole spec'}
        </button>
      </div>
      {rows.length >= WINDOW_FROM ? (
        <Windowed key={whole ? 'whole' : 'changes'} rows={rows} />
      ) : (
        <div className="diff-body mono selectable">
          {rows.map((r, i) => (
            <RowView key={i} r={r} />
          ))}
        </div>
      )}
    </div>
  );
});
