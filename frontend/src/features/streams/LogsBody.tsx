// The Logs tab's body: a row per line up to 5,000 (or with a filter), else one plain text of
// which only the lines on screen are in the page.
import { memo, useLayoutEffect, useRef, useState } from 'react';
import { Button } from '../../ui/Button';
import {
  LINE_CAP, ROW_CAP, levelOf, savedForm, shortTime, sourceTag, splitMatch,
  type LogLine, type LogStatus, type ShowContext,
} from './logs';

const LINE_PX = 18;
const OVERSCAN = 40;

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
    if (el && stick) el.scrollTop = el.scrollHeight;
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

  let content;
  if (status === 'error') {
    content = <div className="logs-error">{error}</div>;
  } else if (plain) {
    const first = Math.max(0, Math.floor(top / LINE_PX) - OVERSCAN);
    const last = Math.min(lines.length, Math.ceil((top + height) / LINE_PX) + OVERSCAN);
    const text = lines.slice(first, last).map((l) => savedForm(l, ctx)).join('\n');
    content = (
      <div className="logs-plain" style={{ height: lines.length * LINE_PX }}>
        <pre style={{ top: first * LINE_PX, lineHeight: `${LINE_PX}px` }}>{text}</pre>
      </div>
    );
  } else {
    content = lines.map((l, i) => <Row key={rowKey(l, i)} line={l} ctx={ctx} filter={filter} />);
  }

  return (
    <div className="logs-wrap">
      <div ref={ref} className={wrap && !plain ? 'logs-body wrap' : 'logs-body'} onScroll={onScroll}>
        {dropped > 0 && status !== 'error' && (
          <div className="logs-note logs-dropped">
            — Only the newest {LINE_CAP.toLocaleString('en-US')} lines are kept; {dropped.toLocaleString('en-US')} older ones were dropped —
          </div>
        )}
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
