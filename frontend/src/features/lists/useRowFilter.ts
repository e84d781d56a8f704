// A list view's filter, worked out beside the typing: the box shows each key at once, and the
// rows follow as soon as their answer is done, a few milliseconds of work at a time.
import { useEffect, useRef, useState } from 'react';
import type { Column } from '../../lib/k8s/columns';
import { RowFilter, type Filtered } from '../../lib/k8s/rowFilter';
import type { KObj } from '../../lib/k8s/types';
import { spanEnd, spanStart } from '../../lib/marks';

// Work done in the render that asks for it: most answers (a new snapshot, one more letter,
// a backspace) need no more, and then come in the same frame. A search of 30,000 rows' texts
// made ahead fits: left to a later task, its rows came a frame or two later.
const AT_ONCE_MS = 14;
// Each later slice of work, in a task of its own, so keys and frames come between them.
const SLICE_MS = 8;

const NO_ROWS: readonly KObj[] = [];
const NONE: ReadonlySet<KObj> = new Set();

export interface RowFilterState {
  /** The answer shown; before the first one, no rows of the items. */
  filtered: Filtered;
  /** Whether the rows shown are not yet those of the text and items asked for. */
  pending: boolean;
  /** Whether any answer is in yet: before the first, `filtered` holds no rows. */
  ready: boolean;
  /** Makes the rows' filter texts ahead, for a filter about to be typed. */
  warm: () => void;
}

// Once a list is listed, its filter texts are made ahead after this long (past the frames of the
// table's first showing), so the first key typed finds them.
const WARM_AFTER_MS = 500;

export function useRowFilter(items: readonly KObj[], columns: readonly Column[], text: string, listed: boolean): RowFilterState {
  const ref = useRef<RowFilter | null>(null);
  const f = (ref.current ??= new RowFilter());
  const [, setDone] = useState(0);
  const [warmed, setWarmed] = useState(0);
  f.want(items, columns, text);
  if (f.pending) {
    const t0 = spanStart();
    f.step(performance.now() + AT_ONCE_MS, undefined, false);
    spanEnd('filter.at-once', t0, () => (f.pending ? 'not done' : 'done'));
  }
  const pending = f.pending;

  useEffect(() => {
    if (!f.busy) return;
    // A message to itself is a task with no timer's minimum delay.
    const ch = new MessageChannel();
    let live = true;
    ch.port1.onmessage = () => {
      if (!live) return;
      const waited = f.pending;
      const t0 = spanStart();
      f.step(performance.now() + SLICE_MS);
      spanEnd('filter.slice', t0, () => (waited ? (f.pending ? 'filtering' : 'filtered') : 'making texts'));
      if (waited && !f.pending) setDone((n) => n + 1);
      if (f.busy) ch.port2.postMessage(0);
    };
    ch.port2.postMessage(0);
    return () => {
      live = false;
      ch.port1.close();
    };
  }, [f, items, columns, text, warmed]);

  const warmRef = useRef<() => void>(() => {});
  warmRef.current = () => {
    if (f.warm(items, columns)) setWarmed((n) => n + 1);
  };
  const [warm] = useState(() => () => warmRef.current());
  useEffect(() => {
    if (!listed) return;
    const t = setTimeout(warm, WARM_AFTER_MS);
    return () => clearTimeout(t);
  }, [listed, warm]);
  const filtered = f.result ?? { text, items, rows: NO_ROWS, shown: NONE };
  return { filtered, pending, ready: f.result !== null, warm };
}
