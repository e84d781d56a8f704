// Long parts of the Stacks section drawn only where its scroller shows them: each block (an
// installed row, a row of cards) is mounted while it is in view, the rest is padding of the
// height the blocks had when drawn, or the mean height of those drawn for ones never seen.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { flushSync } from 'react-dom';

export interface Viewport {
  body: RefObject<HTMLElement>;
  /** The scroller's scroll position and height, and the width of what it holds. */
  top: number;
  height: number;
  width: number;
}

/**
 * The scroller (`body`) and what it holds (`content`): the viewport follows scrolling (once a
 * frame) and the sizes of both, so a part that moves when the one above it grows draws what
 * then comes into view.
 */
export function useViewport(): { body: RefObject<HTMLDivElement>; content: RefObject<HTMLDivElement>; viewport: Viewport } {
  const body = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  // Until the scroller is measured, the window's height stands for its height.
  const [box, setBox] = useState(() => ({ top: 0, height: typeof window === 'undefined' ? 800 : window.innerHeight, width: 0 }));
  useLayoutEffect(() => {
    const el = body.current;
    const inner = content.current;
    if (!el || !inner) return;
    let frame = 0;
    // A size change gives a new viewport even at the same numbers: the parts below a grown
    // one have moved.
    const read = (always: boolean) =>
      setBox((b) =>
        !always && b.top === el.scrollTop && b.height === el.clientHeight && b.width === inner.clientWidth
          ? b
          : { top: el.scrollTop, height: el.clientHeight, width: inner.clientWidth },
      );
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        // Drawn in this frame: what scrolls into view is never painted blank first.
        flushSync(() => read(false));
      });
    };
    read(false);
    el.addEventListener('scroll', onScroll, { passive: true });
    const ro = new ResizeObserver(() => read(true));
    ro.observe(el);
    ro.observe(inner);
    return () => {
      cancelAnimationFrame(frame);
      el.removeEventListener('scroll', onScroll);
      ro.disconnect();
    };
  }, []);
  const viewport = useMemo(() => ({ body, ...box }), [box]);
  return { body, content, viewport };
}

// Past the first paint of a list, the blocks within a screen above and below the view are
// drawn too, in this many steps of half a screen, so scrolling finds them there.
const AROUND_STEPS = 2;

interface Props {
  viewport: Viewport;
  /** One key per block; a block's measured height stays with its key. */
  keys: string[];
  /** A block's height before any is measured, and the space between blocks. */
  estimate: number;
  gap: number;
  className?: string;
  /** The block's element: one element, the list's direct child. */
  block: (index: number) => ReactNode;
}

/** The blocks in view (and, after the first paint, about a screen around them). */
export function Windowed({ viewport, keys, estimate, gap, className, block }: Props) {
  const list = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  // Where the list starts in the scroller's content, unknown (-1) until the list is mounted.
  const [offset, setOffset] = useState(-1);
  const [, remeasured] = useState(0);
  const [around, setAround] = useState(0);
  const any = keys.length > 0;
  useEffect(() => {
    if (!any || offset < 0 || around >= AROUND_STEPS) return;
    // Two frames on: the window's engine may run a frame's callbacks before it has drawn it.
    let t: ReturnType<typeof setTimeout> | undefined;
    let id = requestAnimationFrame(() => {
      id = requestAnimationFrame(() => (t = setTimeout(() => setAround((n) => n + 1), 0)));
    });
    return () => {
      cancelAnimationFrame(id);
      clearTimeout(t);
    };
  }, [any, offset, around]);

  let sum = 0;
  let seen = 0;
  for (const k of keys) {
    const h = heights.current.get(k);
    if (h !== undefined) {
      sum += h;
      seen++;
    }
  }
  const guess = seen ? sum / seen : estimate;
  const height = (k: string) => heights.current.get(k) ?? guess;

  let total = 0;
  for (const k of keys) total += height(k) + gap;
  total = Math.max(0, total - gap);

  const margin = (around * viewport.height) / 2;
  const from = viewport.top - offset - margin;
  const to = viewport.top + viewport.height - offset + margin;
  const tops: number[] = [];
  for (let i = 0, y = 0; i < keys.length; i++) {
    tops.push(y);
    y += height(keys[i]) + gap;
  }
  const bottom = (i: number) => tops[i] + height(keys[i]);
  let start = 0;
  let end = 0;
  const drawn = useRef({ start, end, keys, offset, to, guess });
  if (offset >= 0) {
    while (start < keys.length && bottom(start) < from) start++;
    end = start;
    while (end < keys.length && tops[end] <= to) end++;
    // Blocks already drawn stay while they are within a screen of the view: a block measured
    // taller than guessed, or a small scroll back, then changes nothing in the page.
    const before = drawn.current;
    if (before.keys === keys && before.end > before.start) {
      while (start > before.start && bottom(start - 1) >= from - viewport.height) start--;
      while (end < before.end && tops[end] <= to + viewport.height) end++;
    }
  }
  const padTop = start < keys.length ? tops[start] : total;
  const padBottom = start < end ? Math.max(0, total - bottom(end - 1)) : Math.max(0, total - padTop);

  // What was drawn, for the measuring below, which runs outside renders.
  drawn.current = { start, end, keys, offset, to, guess };
  const where = () => {
    const el = list.current;
    const body = viewport.body.current;
    return el && body ? Math.round(el.getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop) : -1;
  };
  // Where the list is, once, as it mounts: its first blocks are then drawn in the same frame.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => setOffset(where()), []);
  // Later measures come after the engine's own layout, so they never force one: the drawn
  // blocks' heights and the list's place, whenever the list or anything in the scroller
  // changes size.
  useEffect(() => {
    const el = list.current;
    const content = viewport.body.current?.firstElementChild;
    if (!el) return;
    // Whether the drawn blocks, at their measured heights, still reach past the view's end (or
    // the list's). When they do, a block that came out taller than guessed changes nothing on
    // screen: the padding below is put right at the next drawing.
    const covers = (d: typeof drawn.current) => {
      if (d.end >= d.keys.length) return true;
      let y = 0;
      for (let i = 0; i < d.end; i++) y += (heights.current.get(d.keys[i]) ?? d.guess) + gap;
      return y - gap > d.to;
    };
    const ro = new ResizeObserver(() => {
      const d = drawn.current;
      let changed = false;
      const kids = el.children;
      for (let i = 0; i < kids.length && d.start + i < d.end; i++) {
        const h = (kids[i] as HTMLElement).getBoundingClientRect().height;
        const k = d.keys[d.start + i];
        if (Math.abs((heights.current.get(k) ?? -1) - h) > 0.5) {
          heights.current.set(k, h);
          changed = true;
        }
      }
      const o = where();
      if (o !== d.offset) setOffset(o);
      else if (changed && !covers(d)) remeasured((n) => n + 1);
    });
    ro.observe(el);
    if (content) ro.observe(content);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const shown: ReactNode[] = [];
  for (let i = start; i < end; i++) shown.push(block(i));
  return (
    <div ref={list} className={className} style={{ display: 'flex', flexDirection: 'column', gap, paddingTop: padTop, paddingBottom: padBottom }}>
      {shown}
    </div>
  );
}
