import { AlertTriangle, Check, ChevronDown, ChevronRight, X } from 'lucide-react';
import { memo, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode } from 'react';
import { Spinner } from '../../ui/bits';
import { Markdown } from '../markdown/Markdown';
import { piecesOf, tokenLine, toolLabel, type AssistantTurn, type Part, type ToolPart, type Turn } from './assistant';
import { feed, GROUP, noBlocks, type Blocks } from './blocks';

// Model output only ever goes through the safe Markdown, without a link handler, so the app's
// own "tarnwick:" links stay inert here.
const Block = memo(function Block({ text }: { text: string }) {
  return <Markdown text={text} className="md asst-md" />;
});

const Group = memo(function Group({ blocks }: { blocks: string[] }) {
  return (
    <div className="asst-group">
      {blocks.map((t, i) => <Block key={i} text={t} />)}
    </div>
  );
});

// New Markdown a frame may draw, in characters: a burst (or a long text read back) is drawn over
// several frames rather than in one long task, and the frames keep up with a fast stream.
const FRAME_CHARS = 4000;

/** How many finished blocks may be drawn next: those drawn, and more up to a frame's worth. */
function nextLimit(groups: string[][], drawn: number): number {
  let n = drawn;
  let chars = 0;
  for (;;) {
    const g = groups[Math.floor(n / GROUP)];
    const t = g?.[n % GROUP];
    if (t === undefined) return n;
    chars += t.length;
    if (chars > FRAME_CHARS && n > drawn) return n;
    n++;
  }
}

/**
 * A text part as its Markdown blocks: a delta renders only the open block it grew, new finished
 * blocks are drawn a frame's worth at a time, and the open block once they are all drawn.
 */
function TextPart({ part }: { part: Extract<Part, { kind: 'text' }> }) {
  const st = useRef<{ b: Blocks; seen: number; whole?: string } | null>(null);
  if (!st.current) st.current = { b: noBlocks(), seen: 0 };
  const s = st.current;
  const log = piecesOf(part);
  if (log) {
    if (s.seen < log.length) {
      feed(s.b, log.slice(s.seen).join(''));
      s.seen = log.length;
    }
  } else if (s.whole !== part.text) {
    s.b = noBlocks();
    feed(s.b, part.text);
    s.whole = part.text;
  }
  const { groups, open } = s.b;
  const finished = groups.length ? (groups.length - 1) * GROUP + groups[groups.length - 1].length : 0;
  const [drawn, setDrawn] = useState(() => nextLimit(groups, 0));
  useEffect(() => {
    if (drawn >= finished) return;
    const f = requestAnimationFrame(() => setDrawn((d) => nextLimit(st.current!.b.groups, d)));
    return () => cancelAnimationFrame(f);
  });
  const shown: ReactNode[] = [];
  for (let i = 0; i * GROUP < drawn; i++) {
    const g = groups[i];
    shown.push(<Group key={i} blocks={(i + 1) * GROUP <= drawn ? g : g.slice(0, drawn - i * GROUP)} />);
  }
  return (
    <div className="asst-text">
      {shown}
      {drawn >= finished && open && <Block text={open} />}
    </div>
  );
}

function Toggle({ label, children, className }: { label: ReactNode; children: ReactNode; className: string }) {
  const [open, setOpen] = useState(false);
  return (
    <div className={className}>
      <button type="button" className="asst-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
        <span>{label}</span>
      </button>
      {open && children}
    </div>
  );
}

function ToolRow({ p }: { p: ToolPart }) {
  const icon =
    p.status === 'running' ? (p.write ? <AlertTriangle size={13} className="tone-warn" aria-label="waiting" /> : <Spinner size={13} />)
      : p.status === 'ok' ? <Check size={13} className="tone-ok" aria-label="ok" />
        : <X size={13} className="tone-bad" aria-label="failed" />;
  const [open, setOpen] = useState(false);
  return (
    <div className={`asst-tool status-${p.status}`} data-tool={p.tool}>
      <div className="asst-tool-line">
        <span className="asst-tool-icon">{icon}</span>
        <span className="asst-tool-label">{toolLabel(p.tool)}</span>
        {p.input && <span className="asst-tool-input" title={p.input}>{p.input}</span>}
        {p.status === 'running' && p.write && <span className="asst-tool-wait">waiting for your approval</span>}
        {p.result && (
          <button type="button" className="asst-toggle asst-tool-more" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
            <span>Result</span>
          </button>
        )}
      </div>
      {open && p.result && <pre className="asst-tool-result selectable">{p.result}</pre>}
    </div>
  );
}

const PartView = memo(function PartView({ p, last }: { p: Part; last: boolean }) {
  switch (p.kind) {
    case 'text':
      return <TextPart part={p} />;
    case 'thinking':
      return (
        <Toggle className="asst-thinking" label={last ? 'Thinking…' : 'Thought'}>
          <div className="asst-thinking-text selectable">{p.text}</div>
        </Toggle>
      );
    case 'tool':
      return <ToolRow p={p} />;
    case 'note':
      return <div className={p.error ? 'asst-note error' : 'asst-note'}>{p.text}</div>;
    default:
      return null;
  }
});

function AssistantView({ t, live }: { t: AssistantTurn; live: boolean }) {
  const line = t.done ? tokenLine(t.tokens) : '';
  return (
    <div className="asst-turn assistant">
      {t.parts.map((p, k) => <PartView key={k} p={p} last={live && k === t.parts.length - 1} />)}
      {!t.done && t.parts.length === 0 && (
        <div className="asst-working muted"><Spinner size={13} /> Working…</div>
      )}
      {t.error && <div className="asst-note error" role="alert">{t.error}</div>}
      {line && <div className="asst-tokens">{line}</div>}
    </div>
  );
}

const TurnView = memo(function TurnView({ t, live }: { t: Turn; live: boolean }) {
  if (t.role === 'user') {
    return (
      <div className="asst-turn user">
        <div className="asst-user-text selectable">{t.text}</div>
        <div className="asst-view">{t.view}</div>
      </div>
    );
  }
  return <AssistantView t={t} live={live} />;
});

// Heights of turns not drawn yet, before they are measured.
const GUESS = 120;
// Drawn beyond the visible part, above and below, in pixels.
const OVERSCAN = 900;
// "Near the end": the body follows new content when scrolled this close to its end.
const NEAR_END = 160;

function Slot({ i, observer, children }: { i: number; observer: ResizeObserver; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current!;
    observer.observe(el);
    return () => observer.unobserve(el);
  }, [observer]);
  return (
    <div ref={ref} className="asst-slot" data-turn={i}>
      {children}
    </div>
  );
}

/**
 * The chat's turns in a scrolling body that draws only the turns on screen (and a margin), so a
 * long reopened chat opens as fast as a short one.
 */
export function TurnList({ turns, running }: { turns: Turn[]; running: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<number, number>());
  const [measured, bump] = useReducer((x: number) => x + 1, 0);
  const [win, setWin] = useState({ top: 0, height: 0 });
  const nearEnd = useRef(true);

  const observer = useMemo(
    () =>
      new ResizeObserver((entries) => {
        let changed = false;
        for (const e of entries) {
          const el = e.target as HTMLElement;
          const i = Number(el.dataset.turn);
          const h = e.borderBoxSize?.[0]?.blockSize ?? el.offsetHeight;
          if (heights.current.get(i) !== h) {
            heights.current.set(i, h);
            changed = true;
          }
        }
        if (changed) bump();
      }),
    [],
  );
  useEffect(() => () => observer.disconnect(), [observer]);

  useLayoutEffect(() => {
    const el = box.current!;
    const ro = new ResizeObserver(() => setWin({ top: el.scrollTop, height: el.clientHeight }));
    ro.observe(el);
    setWin({ top: el.scrollTop, height: el.clientHeight });
    return () => ro.disconnect();
  }, []);

  // Follow the end while the user is there.
  useLayoutEffect(() => {
    const el = box.current!;
    if (!nearEnd.current) return;
    if (el.scrollTop + el.clientHeight < el.scrollHeight) el.scrollTop = el.scrollHeight;
  }, [turns, measured]);

  const onScroll = () => {
    const el = box.current!;
    nearEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END;
    if (el.scrollTop !== win.top || el.clientHeight !== win.height) setWin({ top: el.scrollTop, height: el.clientHeight });
  };

  const h = (i: number) => heights.current.get(i) ?? GUESS;
  const from = win.top - OVERSCAN;
  const to = win.top + (win.height || 800) + OVERSCAN;
  let y = 0;
  let first = 0;
  while (first < turns.length && y + h(first) < from) y += h(first++);
  const above = y;
  let last = first;
  while (last < turns.length && y < to) y += h(last++);
  let below = 0;
  for (let i = last; i < turns.length; i++) below += h(i);

  const shown: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    shown.push(
      <Slot key={i} i={i} observer={observer}>
        <TurnView t={turns[i]} live={running && i === turns.length - 1} />
      </Slot>,
    );
  }
  return (
    <div ref={box} className="asst-body" onScroll={onScroll}>
      <div style={{ height: above }} aria-hidden />
      {shown}
      <div style={{ height: below }} aria-hidden />
    </div>
  );
}
