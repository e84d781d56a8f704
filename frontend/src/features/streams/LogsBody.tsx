// The Logs tab's body: a row per line up to 5,000 (or with a filter), else one plain text; either
// way, unless lines wrap, only the lines on screen are in the page.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useFirstFrames } from '../../lib/frames';
import { Button } from '../../ui/Button';
import {
  LINE_CAP, ROW_CAP, levelOf, matcher, savedForm, shortTime, slotsFor, sourceTag, splitMatch, thousands,
  type Lines, type LogLine, type LogStatus, type ShowContext,
} from './logs';

const LINE_PX = 18;
// Few rows beyond the screen: every refresh at the bottom lays out new text for all of them.
// Kept to the bottom, a scroll up leaves the bottom and renders again anyway: fewer still.
const OVERSCAN = 12;
const OVERSCAN_STUCK = 2;
// An unwrapped line shows at most this much: the rest would only be laid out, off to the right.
export const SHOWN_CHARS = 2_000;

function cut(text: string): string {
  return text.length > SHOWN_CHARS ? `${text.slice(0, SHOWN_CHARS)}…` : text;
}

interface BodyProps {
  lines: Lines;
  ctx: ShowContext;
  filter: string;
  wrap: boolean;
  status: LogStatus;
  error: string;
  dropped: number;
  waiting: boolean;
  stick: boolean;
  setStick: (on: boolean) => void;
}

interface RowProps { line: LogLine; ctx: ShowContext; match: RegExp | null; whole: boolean }

// The buffer makes a new object each time a line is read: the same id is the same line.
const sameRow = (a: RowProps, b: RowProps) =>
  (a.line === b.line || (a.line.id !== undefined && a.line.id === b.line.id)) && a.ctx === b.ctx && a.match === b.match && a.whole === b.whole;

const Row = memo(function Row({ line, ctx, match, whole }: RowProps) {
  if (line.note) return <div className="logs-note">— {line.text} —</div>;
  // Found once per line: a row renders again only when another line takes it.
  const lv = levelOf(line.text);
  const tag = sourceTag(line, ctx);
  const text = whole ? line.text : cut(line.text);
  const m = splitMatch(text, match);
  // One text node per part: a row is laid out again whenever a new line takes it.
  return (
    <div className={lv ? `log-line lv-${lv}` : 'log-line'}>
      {ctx.workload !== null && ctx.timestamps && line.time && <span className="log-time">{`${shortTime(line.time)} `}</span>}
      {tag && <span className="log-pod">{`${tag} `}</span>}
      {m ? <>{m[0]}<mark>{m[1]}</mark>{m[2]}</> : text}
    </div>
  );
}, sameRow);

export function LogsBody({ lines, ctx, filter, wrap, status, error, dropped, waiting, stick, setStick }: BodyProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  const plain = !filter && lines.length > ROW_CAP;
  const match = useMemo(() => matcher(filter), [filter]);
  const stage = useFirstFrames(lines.length > 0, lines.length * LINE_PX > height);
  const drawn = stage === 2;

  // The box's height from the engine when it changes (first when it is laid out), not read at
  // every render: a read would force a layout in the middle of it.
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (typeof ResizeObserver === 'undefined') return void setHeight(el.clientHeight);
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Kept to the bottom: scroll only when what is below may have grown. Unwrapped, that is known
  // without asking the engine (rows of 18 px), so a full buffer that only turns over never forces
  // a layout in the middle of a render; wrapped rows have no known height and always scroll.
  const scrolledFor = useRef('');
  const slots = useRef(new Map<unknown, number>());
  const windowed = plain || !wrap;
  const extent = windowed ? `${stage === 0 ? 0 : lines.length}|${height}|${status}|${waiting}|${dropped > 0}` : null;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !stick) {
      scrolledFor.current = '';
      return;
    }
    // Nothing to scroll yet: mounting empty leaves the first layout to the engine.
    if (lines.length === 0 && status !== 'ended') return;
    if (extent !== null && extent === scrolledFor.current) return;
    el.scrollTop = el.scrollHeight;
    scrolledFor.current = extent ?? '';
  });

  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    setTop(el.scrollTop);
    setHeight(el.clientHeight);
    if (el.scrollHeight - el.scrollTop - el.clientHeight >= 30) {
      if (stick) setStick(false);
    } else if (!stick) setStick(true);
  };

  // Without wrapping every line is one 18 px row, so only the rows on screen are in the page;
  // wrapped rows (at most 5,000 of them) are all there.
  // Kept to the bottom, the window is the last lines already: the scroll that follows changes nothing.
  const at = stick ? Math.max(0, lines.length * LINE_PX - height) : top;
  const first = windowed ? Math.max(0, Math.floor(at / LINE_PX) - (stick ? OVERSCAN_STUCK : OVERSCAN)) : 0;
  const last = windowed ? Math.min(lines.length, Math.ceil((at + height) / LINE_PX) + OVERSCAN) : lines.length;

  let content;
  if (status === 'error') {
    content = <div className="logs-error">{error}</div>;
  } else if (windowed) {
    // Both forms in the same element, so passing the row cap swaps its content, not the subtree.
    // The first lines come in steps (see useFirstFrames).
    let inner: ReactNode = null;
    if (drawn && plain) inner = lines.slice(first, last).map((l) => cut(savedForm(l, ctx))).join('\n');
    else if (drawn) {
      const rows = lines.slice(first, last);
      const keys = slotsFor(slots.current, rows);
      inner = rows.map((l, i) => <Row key={keys[i]} line={l} ctx={ctx} match={match} whole={false} />);
    }
    content = (
      <div className="logs-window" style={{ height: stage === 0 ? 0 : lines.length * LINE_PX }}>
        <div className={plain ? 'logs-plain' : 'logs-rows'} style={{ top: first * LINE_PX }}>{inner}</div>
      </div>
    );
  } else {
    content = lines.slice().map((l, i) => <Row key={rowKey(l, i)} line={l} ctx={ctx} match={match} whole />);
  }

  return (
    <div className="logs-wrap">
      {dropped > 0 && status !== 'error' && (
        <div className="logs-note logs-dropped">
          — Only the newest {thousands(LINE_CAP)} lines are kept; {thousands(dropped)} older ones were dropped —
        </div>
      )}
      <div ref={ref} className={wrap && !plain ? 'logs-body wrap' : 'logs-body'} onScroll={onScroll}>
        {content}
        {status === 'ended' && <div className="logs-note">— end of logs —</div>}
        {waiting && <div className="logs-note">waiting for lines…</div>}
      </div>
      {!stick && status !== 'error' && (
        <Button size="sm" className="logs-latest" onClick={() => setStick(true)}>Latest</Button>
      )}
    </div>
  );
}

// Wrapped, every row is in the page: lines keep their identity (the buffer's id, or the object of
// a paused copy) while they stay, so rows are not rebuilt as the buffer moves.
const ids = new WeakMap<LogLine, number>();
let nextId = 0;
function rowKey(l: LogLine, i: number): string {
  if (l.id !== undefined) return `b${l.id}`;
  let id = ids.get(l);
  if (id === undefined) ids.set(l, (id = nextId++));
  return `c${id ?? i}`;
}
