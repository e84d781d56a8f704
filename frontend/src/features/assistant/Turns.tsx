import { AlertTriangle, Check, ChevronDown, ChevronRight, X } from 'lucide-react';
import { createContext, memo, useContext, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { Spinner } from '../../ui/bits';
import { Markdown, MarkdownBlocks } from '../markdown/Markdown';
import { piecesOf, tokenLine, toolLabel, type AssistantTurn, type Part, type ToolPart, type Turn } from './assistant';
import { feed, GROUP, noBlocks, type Blocks } from './blocks';

// Model output only ever goes through the safe Markdown, without a link handler, so the app's
// own "tarnwick:" links stay inert here.
const Block = memo(function Block({ text }: { text: string }) {
  return <Markdown text={text} className="md asst-md" />;
});

const BLOCK_CLASS = 'md asst-md';

// Finished blocks are kept in chunks of about this many characters. A chunk shows as it was
// written until it is on screen, and is then drawn as Markdown, at most one chunk a frame: each
// is rendered and sanitised once, in one pass, and a fast stream or a long text costs Markdown
// only for what is looked at.
const CHUNK_CHARS = 500;
// Chunks kept together in a group, which off screen is neither laid out nor painted.
const CHUNK_GROUP = 40;
// Of a text read back, what a frame cuts into blocks, and what its first paint draws.
const READ_STEP = 6000;
const FIRST_CHARS = 2000;
// Chunks this close to the visible part count as on screen.
const NEAR = '400px 0px';

// A long answer that leaves the drawn part of the chat is taken down a few groups a frame: in one
// piece, its thousands of elements held the page for a long time. The value is how many steps of
// it were taken, 0 for a turn that stays.
const Leaving = createContext(0);
const GROUPS_A_FRAME = 6;

interface Chunk {
  id: number;
  texts: readonly string[];
  chars: number;
  /** No more blocks join it. */
  closed: boolean;
  /** Drawn as Markdown. */
  md: boolean;
}

const ChunkView = memo(function ChunkView({ c, io }: { c: Chunk; io: IntersectionObserver | null }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !io || c.md) return;
    io.observe(el);
    return () => io.unobserve(el);
  }, [io, c.md]);
  // A chunk as written is one element: a long answer keeps thousands of them, and each element
  // more is one more to lay out, and to take down when the answer leaves the screen.
  return c.md ? (
    <div ref={ref} className="asst-chunk" data-chunk={c.id}>
      <MarkdownBlocks texts={c.texts} blockClass={BLOCK_CLASS} />
    </div>
  ) : (
    <div ref={ref} className="asst-chunk asst-raw selectable" data-chunk={c.id}>
      {c.texts.join('').trimEnd()}
    </div>
  );
});

// A group is watched always, its chunks only while the group is near the screen: a long answer
// keeps thousands of chunks, and an observer over all of them costs as much as a layout each frame.
const ChunkGroup = memo(function ChunkGroup({ chunks, io, gi, near }: { chunks: Chunk[]; io: IntersectionObserver | null; gi: number; near: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !io) return;
    io.observe(el);
    return () => io.unobserve(el);
  }, [io]);
  return (
    <div ref={ref} className="asst-group" data-group={gi}>
      {chunks.map((c) => <ChunkView key={c.id} c={c} io={near ? io : null} />)}
    </div>
  );
});

interface TextState {
  b: Blocks;
  /** Pieces of a streamed part read so far, and their characters. */
  seen: number;
  chars: number;
  /** A part read back whole (or drawn first when it had already ended): its text, and how much of it was read. */
  whole?: string;
  fed: number;
  /** The part streamed while drawn here. */
  wasLive: boolean;
  /** Chunks in groups; a group is a new array whenever one of its chunks changes. */
  groups: Chunk[][];
  count: number;
  /** Finished blocks in chunks. */
  taken: number;
  /** Chunks on screen, by id. */
  visible: Set<number>;
  /** Groups near the screen, by index: only their chunks are watched. */
  near: Set<number>;
  /** A frame came since the last chunk was drawn as Markdown. */
  nextFrame: boolean;
  /** The streamed part ended while drawn here. */
  ended: boolean;
}

const blockAt = (b: Blocks, n: number) => b.groups[Math.floor(n / GROUP)]?.[n % GROUP];
const finishedOf = (b: Blocks) => (b.groups.length ? (b.groups.length - 1) * GROUP + b.groups[b.groups.length - 1].length : 0);
const chunkAt = (s: TextState, id: number) => s.groups[Math.floor(id / CHUNK_GROUP)]?.[id % CHUNK_GROUP];

function putChunk(s: TextState, c: Chunk) {
  const g = Math.floor(c.id / CHUNK_GROUP);
  if (g === s.groups.length) s.groups.push([c]);
  else {
    const next = s.groups[g].slice();
    next[c.id % CHUNK_GROUP] = c;
    s.groups[g] = next;
  }
}

/** Puts the finished blocks into chunks; closes the last chunk when the text has ended. */
function gather(s: TextState, ended: boolean) {
  const end = finishedOf(s.b);
  while (s.taken < end) {
    let last = s.count ? chunkAt(s, s.count - 1)! : undefined;
    if (!last || last.closed) {
      last = { id: s.count++, texts: [], chars: 0, closed: false, md: false };
    }
    const texts = last.texts.slice();
    let chars = last.chars;
    while (s.taken < end && chars < CHUNK_CHARS) {
      const t = blockAt(s.b, s.taken++)!;
      texts.push(t);
      chars += t.length;
    }
    putChunk(s, { ...last, texts, chars, closed: chars >= CHUNK_CHARS });
  }
  const last = s.count ? chunkAt(s, s.count - 1)! : undefined;
  if (ended && last && !last.closed) putChunk(s, { ...last, closed: true });
}

/** Draws one closed chunk on screen as Markdown, the last one; false when none waits. */
function drawOne(s: TextState): boolean {
  let best = -1;
  for (const id of s.visible) {
    const c = chunkAt(s, id);
    if (c && c.closed && !c.md && (best < 0 || id > best)) best = id;
  }
  if (best < 0) return false;
  putChunk(s, { ...chunkAt(s, best)!, md: true });
  s.visible.delete(best);
  return true;
}

const readAll = (s: TextState) => s.whole === undefined || s.fed >= s.whole.length;

/** Reads the next step of a text read back; the last step ends it. */
function readStep(s: TextState) {
  if (readAll(s)) return;
  const to = Math.min(s.whole!.length, s.fed + READ_STEP);
  feed(s.b, s.whole!.slice(s.fed, to));
  s.fed = to;
  gather(s, readAll(s));
}

function waiting(s: TextState): boolean {
  if (!readAll(s)) return true;
  for (const id of s.visible) {
    const c = chunkAt(s, id);
    if (c && c.closed && !c.md) return true;
  }
  return false;
}

/**
 * A text part as its Markdown blocks. While the part streams, what is not drawn as Markdown yet,
 * the open last block among it, shows as it was written, so every delta is on screen in the
 * next frame however fast the text comes. Finished blocks go into chunks, drawn as Markdown once
 * on screen, a chunk a frame, and they stay as drawn; the open block is drawn as Markdown once
 * the part ends.
 */
function TextPart({ part, live }: { part: Extract<Part, { kind: 'text' }>; live: boolean }) {
  const st = useRef<TextState | null>(null);
  if (!st.current) {
    st.current = { b: noBlocks(), seen: 0, chars: 0, fed: 0, wasLive: live, groups: [], count: 0, taken: 0, visible: new Set(), near: new Set(), nextFrame: false, ended: false };
  }
  const s = st.current;
  const [, tick] = useReducer((x: number) => x + 1, 0);
  const frame = useRef(0);
  const loop = useRef<() => void>(() => {});
  loop.current = () => {
    const c = st.current!;
    if (!waiting(c)) {
      frame.current = 0;
      return;
    }
    c.nextFrame = true;
    tick();
    frame.current = requestAnimationFrame(() => loop.current());
  };
  const wake = () => {
    if (!frame.current) frame.current = requestAnimationFrame(() => loop.current());
  };
  const box = useRef<HTMLDivElement>(null);
  const [io, setIo] = useState<IntersectionObserver | null>(null);
  useLayoutEffect(() => {
    const root = box.current?.closest('.asst-body') ?? null;
    const o = new IntersectionObserver(
      (entries) => {
        const c = st.current!;
        let groups = false;
        for (const e of entries) {
          const d = (e.target as HTMLElement).dataset;
          if (d.group !== undefined) {
            const g = Number(d.group);
            if (e.isIntersecting === c.near.has(g)) continue;
            groups = true;
            if (e.isIntersecting) c.near.add(g);
            else {
              c.near.delete(g);
              for (const id of c.visible) if (Math.floor(id / CHUNK_GROUP) === g) c.visible.delete(id);
            }
            continue;
          }
          const id = Number(d.chunk);
          if (e.isIntersecting) c.visible.add(id);
          else c.visible.delete(id);
        }
        // Chunks of a group that came near are watched from its next drawing on.
        if (groups) tick();
        wake();
      },
      { root, rootMargin: NEAR },
    );
    setIo(o);
    return () => o.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // A part drawn while it streamed reads its pieces; once it ends they are gone, all read.
  const log = s.wasLive ? piecesOf(part) : undefined;
  if (log) {
    if (s.seen < log.length) {
      const more = log.slice(s.seen).join('');
      feed(s.b, more);
      s.seen = log.length;
      s.chars += more.length;
    }
  } else if (s.seen) {
    if (part.text.length > s.chars) {
      feed(s.b, part.text.slice(s.chars));
      s.chars = part.text.length;
    }
  } else if (s.whole !== part.text) {
    s.b = noBlocks();
    s.groups = [];
    s.count = 0;
    s.taken = 0;
    s.visible.clear();
    s.whole = part.text;
    s.fed = 0;
    readStep(s);
    // The start of a text read back is drawn at once, so it shows in its first paint.
    for (let id = 0, chars = 0; id < s.count && chars < FIRST_CHARS; id++) {
      const c = chunkAt(s, id)!;
      if (!c.closed) break;
      putChunk(s, { ...c, md: true });
      chars += c.chars;
    }
  }
  if (s.whole === undefined) {
    gather(s, !live);
    // The part has just ended: what is on screen is drawn with its end, as a short answer is whole.
    if (s.wasLive && !live && !s.ended) {
      s.ended = true;
      drawOne(s);
      drawOne(s);
    }
  }
  if (s.nextFrame) {
    s.nextFrame = false;
    readStep(s);
    drawOne(s);
  }
  useEffect(() => {
    if (waiting(s)) wake();
  });

  const leaving = useContext(Leaving);
  const open = leaving ? '' : s.b.open;
  const groups = leaving ? s.groups.slice(0, Math.max(0, s.groups.length - leaving * GROUPS_A_FRAME)) : s.groups;
  return (
    <div ref={box} className="asst-text">
      {groups.map((g, i) => <ChunkGroup key={i} chunks={g} io={io} gi={i} near={s.near.has(i)} />)}
      {live && open && <div className="asst-raw selectable">{open}</div>}
      {!live && open && readAll(s) && <Block text={open} />}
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
      return <TextPart part={p} live={last} />;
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

// A leaving turn keeps the height it had, so the chat around it does not move while it empties.
const leavingStyle = (height: number): CSSProperties => ({ height, overflow: 'hidden', contain: 'strict', contentVisibility: 'hidden' });

function Slot({ i, observer, leave, children }: { i: number; observer: ResizeObserver; leave?: Leave; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current!;
    observer.observe(el);
    return () => observer.unobserve(el);
  }, [observer]);
  return (
    <div ref={ref} className="asst-slot" data-turn={i} style={leave ? leavingStyle(leave.h) : undefined} aria-hidden={leave ? true : undefined}>
      {/* Always there: a slot that starts leaving keeps what it draws, rather than drawing it anew. */}
      <Leaving.Provider value={leave ? leave.step : 0}>{children}</Leaving.Provider>
    </div>
  );
}

// Turns this tall are taken down in steps when they leave; shorter ones go at once.
const TALL = 4000;
// How far above the first drawn turn a leaving one is looked for: a fast stream can push a long
// answer and the question after it out of the drawn part in one frame.
const LOOK_BACK = 4;

interface Leave {
  i: number;
  t: Turn;
  h: number;
  step: number;
  /** The step last drawn. */
  drawn?: number;
}

/**
 * The chat's turns in a scrolling body that draws only the turns on screen (and a margin), so a
 * long reopened chat opens as fast as a short one.
 */
export function TurnList({ turns, running }: { turns: Turn[]; running: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<number, number>());
  const [, bump] = useReducer((x: number) => x + 1, 0);
  const [win, setWin] = useState({ top: 0, height: 0 });
  const nearEnd = useRef(true);
  const followedTo = useRef(-1);
  const lastTop = useRef(0);
  const lastHeight = useRef(0);
  // The reader moved the body (wheel, touch, keys, a press on its scroll bar) since it last was
  // at the end. Only then does a scroll up leave the end: the body's own scrolls, as a piece
  // drawn as Markdown shrinks while the text grows, can look like one.
  const moved = useRef(false);
  const wasDrawn = useRef(new Set<number>());
  const leave = useRef<{ above?: Leave; below?: Leave }>({});
  const stepping = useRef(0);

  // Following the end happens here, after the frame's layout, where the body's height is known
  // without laying it out again: read in a render's layout effect, it cost a second layout of a
  // long streaming answer each frame.
  const follow = () => {
    const el = box.current;
    if (!el || !nearEnd.current) return;
    if (el.scrollTop + el.clientHeight < el.scrollHeight) {
      el.scrollTop = el.scrollHeight;
      followedTo.current = el.scrollTop;
    }
  };
  const observer = useMemo(
    () =>
      new ResizeObserver((entries) => {
        let changed = false;
        for (const e of entries) {
          const el = e.target as HTMLElement;
          // The spaces above and below are watched only to follow the end.
          if (el.dataset.turn === undefined) continue;
          const i = Number(el.dataset.turn);
          const h = e.borderBoxSize?.[0]?.blockSize ?? el.offsetHeight;
          if (heights.current.get(i) !== h) {
            heights.current.set(i, h);
            changed = true;
          }
        }
        follow();
        if (changed) bump();
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  useEffect(() => () => observer.disconnect(), [observer]);
  const aboveRef = useRef<HTMLDivElement>(null);
  const belowRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const spaces = [aboveRef.current!, belowRef.current!];
    for (const el of spaces) observer.observe(el);
    return () => {
      for (const el of spaces) observer.unobserve(el);
    };
  }, [observer]);

  useLayoutEffect(() => {
    const el = box.current!;
    const ro = new ResizeObserver(() => setWin({ top: el.scrollTop, height: el.clientHeight }));
    ro.observe(el);
    setWin({ top: el.scrollTop, height: el.clientHeight });
    return () => ro.disconnect();
  }, []);

  const onScroll = () => {
    const el = box.current!;
    // The drawn turns' heights as they are now: a turn that grew since it was last measured
    // would otherwise seem to end above the new window and be dropped, then drawn again.
    for (const c of el.children) {
      const i = (c as HTMLElement).dataset.turn;
      if (i !== undefined) heights.current.set(Number(i), (c as HTMLElement).offsetHeight);
    }
    // Only the user scrolling up leaves the end: not the scroll that followed it (the text grew
    // again before its event came), nor one the body made as what it holds got shorter.
    const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END;
    const up = moved.current && el.scrollTop < lastTop.current && el.scrollHeight >= lastHeight.current && el.scrollTop !== followedTo.current;
    nearEnd.current = atEnd || (nearEnd.current && !up);
    if (atEnd) moved.current = false;
    lastTop.current = el.scrollTop;
    lastHeight.current = el.scrollHeight;
    if (el.scrollTop !== win.top || el.clientHeight !== win.height) setWin({ top: el.scrollTop, height: el.clientHeight });
  };

  const userMoved = () => {
    moved.current = true;
  };

  const h = (i: number) => heights.current.get(i) ?? GUESS;
  // A turn that shrank (text drawn as Markdown takes less room than as written) leaves the last
  // scroll position past the end; the scroll is clamped to the end, and so is the window.
  let total = 0;
  for (let i = 0; i < turns.length; i++) total += h(i);
  const span = win.height || 800;
  // Following the end, the window is at the end already, before the scroll that gets there.
  const top = Math.max(0, nearEnd.current ? total - span : Math.min(win.top, total - span));
  const from = top - OVERSCAN;
  const to = top + span + OVERSCAN;
  let y = 0;
  let first = 0;
  while (first < turns.length && y + h(first) < from) y += h(first++);
  const above = y;
  let last = first;
  while (last < turns.length && y < to) y += h(last++);
  // The running turn is always drawn, below the space of those between, so that what streams
  // in is there once scrolled to.
  const n = turns.length;
  let tail = running && last < n ? n - 1 : -1;
  // A tall turn that was drawn and is now outside (one of the few above the first drawn, or the
  // last turn below the drawn ones) stays in its place while it is taken down.
  const lv = leave.current;
  const tall = (i: number) => turns[i]?.role === 'assistant' && h(i) >= TALL;
  const keep = (l: Leave | undefined, i: number) =>
    l && l.i === i && turns[i] === l.t ? l : wasDrawn.current.has(i) && tall(i) ? { i, t: turns[i], h: h(i), step: 1 } : undefined;
  let up: Leave | undefined;
  for (let i = first - 1; i >= Math.max(0, first - LOOK_BACK) && !up; i--) up = keep(lv.above, i);
  lv.above = up;
  lv.below = tail < 0 && last < n ? keep(lv.below, n - 1) : undefined;
  if (lv.below) tail = n - 1;
  let below = 0;
  for (let i = last; i < (tail < 0 ? n : tail); i++) below += h(i);

  const shown: ReactNode[] = [];
  const drawn: number[] = [];
  if (lv.above) drawn.push(lv.above.i);
  for (let i = first; i < last; i++) drawn.push(i);
  if (tail >= 0) drawn.push(tail);
  // The turns between a leaving one above and the first drawn.
  let between = 0;
  if (lv.above) for (let i = lv.above.i + 1; i < first; i++) between += h(i);
  for (const i of drawn) {
    if (i === tail && below > 0) shown.push(<div key="gap" style={{ height: below }} aria-hidden />);
    const l = lv.above?.i === i ? lv.above : lv.below?.i === i ? lv.below : undefined;
    if (l) l.h = h(i);
    shown.push(
      <Slot key={i} i={i} observer={observer} leave={l}>
        <TurnView t={turns[i]} live={running && i === n - 1} />
      </Slot>,
    );
    if (i === lv.above?.i && between > 0) shown.push(<div key="gap-above" style={{ height: between }} aria-hidden />);
  }
  useLayoutEffect(() => {
    wasDrawn.current = new Set(drawn);
    for (const l of [lv.above, lv.below]) if (l) l.drawn = l.step;
  });
  useEffect(() => {
    if (stepping.current || (!leave.current.above && !leave.current.below)) return;
    const step = () => {
      const now = leave.current;
      for (const k of ['above', 'below'] as const) {
        const l = now[k];
        if (!l) continue;
        // Gone once it holds no group of a long text any more.
        const el = box.current?.querySelector(`.asst-slot[data-turn="${l.i}"]`);
        // One step a frame at most, and only once the last one was drawn.
        if (el && el.querySelector('.asst-group')) l.step += l.drawn === l.step ? 1 : 0;
        else {
          wasDrawn.current.delete(l.i);
          now[k] = undefined;
        }
      }
      stepping.current = now.above || now.below ? requestAnimationFrame(step) : 0;
      bump();
    };
    stepping.current = requestAnimationFrame(step);
  });
  useEffect(() => () => cancelAnimationFrame(stepping.current), []);
  return (
    <div
      ref={box}
      className="asst-body"
      onScroll={onScroll}
      onWheel={userMoved}
      onTouchMove={userMoved}
      onKeyDown={userMoved}
      onPointerDown={userMoved}
    >
      <div ref={aboveRef} style={{ height: lv.above ? above - h(lv.above.i) - between : above }} aria-hidden />
      {shown}
      <div ref={belowRef} style={{ height: tail < 0 ? below : 0 }} aria-hidden />
    </div>
  );
}
