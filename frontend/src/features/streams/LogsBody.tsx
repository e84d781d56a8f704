// The Logs tab's body: a row per line up to 5,000 (or with a filter), else one plain text; either
// way, unless lines wrap, only the lines on screen are in the page.
import { memo, useLayoutEffect, useRef, useState } from 'react';
import { Button } from '../../ui/Button';
import {
  LINE_CAP, ROW_CAP, levelOf, savedForm, shortTime, sourceTag, splitMatch,
  type LogLine, type LogStatus, type ShowContext,
} from './logs';

const LINE_PX = 18;
// Few rows beyond the screen: every refresh at the bottom lays out new text for all of them.
const OVERSCAN = 12;

interface BodyProps {
  lines: LogLine[];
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

const Row = memo(function Row({ line, ctx, filter }: { line: LogLine; ctx: ShowContext; filter: string }) {
  if (line.note) return <div className="logs-note">— {line.text} —</div>;
  const lv = levelOf(line.text);
  const tag = sourceTag(line, ctx);
  const m = splitMatch(line.text, filter);
  return (
    <div className={lv ? `log-line lv-${lv}` : 'log-line'}>
      {ctx.workload !== null && ctx.timestamps && line.time && <span className="log-time">{shortTime(line.time)} </span>}
      {tag && <span className="log-pod">{tag} </span>}
      {m ? <>{m[0]}<mark>{m[1]}</mark>{m[2]}</> : line.text}
    </div>
  );
});

export function LogsBody({ lines, ctx, filter, wrap, status, error, dropped, waiting, stick, setStick }: BodyProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  const plain = !filter && lines.length > ROW_CAP;

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (stick) el.scrollTop = el.scrollHeight;
    if (el.clientHeight !== height) setHeight(el.clientHeight);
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
  const windowed = plain || !wrap;
  // Kept to the bottom, the window is the last lines already: the scroll that follows changes nothing.
  const at = stick ? Math.max(0, lines.length * LINE_PX - height) : top;
  const first = windowed ? Math.max(0, Math.floor(at / LINE_PX) - OVERSCAN) : 0;
  const last = windowed ? Math.min(lines.length, Math.ceil((at + height) / LINE_PX) + OVERSCAN) : lines.length;

  let content;
  if (status === 'error') {
    content = <div className="logs-error">{error}</div>;
  } else if (plain) {
    const text = lines.slice(first, last).map((l) => savedForm(l, ctx)).join('\n');
    content = (
      <div className="logs-window" style={{ height: lines.length * LINE_PX }}>
        <pre className="logs-plain" style={{ top: first * LINE_PX, lineHeight: `${LINE_PX}px` }}>{text}</pre>
      </div>
    );
  } else if (windowed) {
    content = (
      <div className="logs-window" style={{ height: lines.length * LINE_PX }}>
        <div className="logs-rows" style={{ top: first * LINE_PX }}>
          {lines.slice(first, last).map((l, i) => <Row key={rowKey(l, first + i)} line={l} ctx={ctx} filter={filter} />)}
        </div>
      </div>
    );
  } else {
    content = lines.map((l, i) => <Row key={rowKey(l, i)} line={l} ctx={ctx} filter={filter} />);
  }

  return (
    <div className="logs-wrap">
      {dropped > 0 && status !== 'error' && (
        <div className="logs-note logs-dropped">
          — Only the newest {LINE_CAP.toLocaleString('en-US')} lines are kept; {dropped.toLocaleString('en-US')} older ones were dropped —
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

// Lines keep their identity while they stay in the buffer, so rows are not rebuilt as it moves.
const ids = new WeakMap<LogLine, number>();
let nextId = 0;
function rowKey(l: LogLine, i: number): number {
  let id = ids.get(l);
  if (id === undefined) ids.set(l, (id = nextId++));
  return id ?? i;
}
