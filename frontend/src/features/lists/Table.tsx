// The virtualised, sortable table of a list: only the rows in view (plus a few each side)
// are in the page, however long the list.
import { ArrowDown, ArrowUp } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { cellText, type Cell, type Column } from '../../lib/k8s/columns';
import { highlight, initialSort, nextSort, ROW_HEIGHT, RowSorter, rowWindow, scrollFor, type Sort } from '../../lib/k8s/table';
import { spanEnd, spanStart } from '../../lib/marks';
import { objectId, type KObj } from '../../lib/k8s/types';
import { useStages } from '../../lib/frames';
import { Badge, Meter } from '../../ui/bits';
import { fitColumns, fitTracks } from './fit';

export interface RowAction {
  label: string;
  icon: LucideIcon;
  danger?: boolean;
  /** Whether the action applies to this row; a row without it keeps an empty place. */
  shown: (o: KObj) => boolean;
  run: (o: KObj) => void;
}

export interface TableProps {
  items: readonly KObj[];
  /** The items to show, when not all of them: the table keeps all items sorted and picks these. */
  shown?: ReadonlySet<KObj> | null;
  columns: Column[];
  defaultSort?: string;
  filter?: string;
  selectedUid?: string;
  onOpen: (o: KObj) => void;
  actions?: RowAction[];
  selection?: Set<string>;
  onSelection?: (s: Set<string>) => void;
  onMenu?: (o: KObj, x: number, y: number) => void;
}

/** Cluster text as text nodes, with the filter's words marked. */
function Marked({ text, filter }: { text: string; filter: string }) {
  if (!filter) return <>{text}</>;
  return (
    <>
      {highlight(text, filter).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : p.text))}
    </>
  );
}

function CellView({ c, o, now, filter }: { c: Column; o: KObj; now: number; filter: string }) {
  let r: Cell;
  try {
    r = c.render ? c.render(o, now) : cellText(c, o, now);
  } catch {
    r = '';
  }
  const m = c.meter?.(o);
  if (m) {
    const text = typeof r === 'string' ? r : r.text;
    return (
      <span className="usage" title={typeof r === 'string' ? undefined : r.title || undefined}>
        <Meter value={m.value} max={m.max} /> {text || '—'}
      </span>
    );
  }
  if (typeof r === 'string') return r === '' ? <>—</> : <Marked text={r} filter={filter} />;
  const text = r.text || '—';
  const body = r.badge ? (
    <Badge tone={r.tone}>{text}</Badge>
  ) : (
    <span className={[r.tone && `tone-${r.tone}`, r.dim && 'faint'].filter(Boolean).join(' ') || undefined}>
      <Marked text={text} filter={filter} />
    </span>
  );
  return (
    <span title={r.title || undefined}>
      {body}
      {r.extra && <> <Badge tone={r.extra.tone}>{r.extra.text}</Badge></>}
    </span>
  );
}

interface RowProps {
  o: KObj;
  index: number;
  columns: Column[];
  grid: React.CSSProperties;
  now: number;
  filter: string;
  selected: boolean;
  checked: boolean | null;
  actions?: RowAction[];
  onOpen: (o: KObj) => void;
  onCheck: (o: KObj) => void;
  onMenu?: (o: KObj, x: number, y: number) => void;
}

const Row = memo(function Row({ o, index, columns, grid, now, filter, selected, checked, actions, onOpen, onCheck, onMenu }: RowProps) {
  return (
    <div
      className={selected ? 'tr selected' : 'tr'}
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected || undefined}
      style={grid}
      data-uid={objectId(o)}
      onClick={() => onOpen(o)}
      onContextMenu={onMenu ? (e) => { e.preventDefault(); onMenu(o, e.clientX, e.clientY); } : undefined}
    >
      {checked !== null && (
        <div role="cell" className="td check" onClick={(e) => e.stopPropagation()}>
          <input type="checkbox" aria-label="Select" checked={checked} onChange={() => onCheck(o)} />
        </div>
      )}
      {columns.map((c) => (
        <div key={c.id} role="cell" className={['td', c.align === 'right' && 'right', c.mono && 'mono', c.wrap && 'wrap', c.id === 'name' && 'name'].filter(Boolean).join(' ')}>
          <CellView c={c} o={o} now={now} filter={filter} />
        </div>
      ))}
      {actions && actions.length > 0 && (
        <div role="cell" className="td row-actions">
          {actions.map((a) =>
            a.shown(o) ? (
              <button key={a.label} type="button" className={a.danger ? 'icon-btn danger' : 'icon-btn'} title={a.label} aria-label={a.label}
                onClick={(e) => { e.stopPropagation(); a.run(o); }}>
                <a.icon size={14} aria-hidden />
              </button>
            ) : (
              <span key={a.label} className="icon-btn-space" />
            ),
          )}
        </div>
      )}
    </div>
  );
});

/** The element's size, followed as it resizes. */
function useSize<T extends HTMLElement>(): [React.RefObject<T>, { w: number; h: number }] {
  const ref = useRef<T>(null);
  const [size, setSize] = useState({ w: 0, h: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const read = () => setSize((s) => (s.w === el.clientWidth && s.h === el.clientHeight ? s : { w: el.clientWidth, h: el.clientHeight }));
    const ro = new ResizeObserver(read);
    ro.observe(el);
    read();
    return () => ro.disconnect();
  }, []);
  return [ref, size];
}

const actionsTrack = (n: number) => `${30 * n + 8}px`;

// Lists up to this many rows are sorted and drawn in the frame that mounts the table.
const FIRST_ROWS = 12;
const NO_ROWS: KObj[] = [];

export function Table({ items, shown, columns: allColumns, defaultSort, filter = '', selectedUid, onOpen, actions, selection, onSelection, onMenu }: TableProps) {
  const t0 = spanStart();
  // Render to commit, for the benchmark's timings.
  useLayoutEffect(() => spanEnd('table.commit', t0));
  const [sort, setSort] = useState<Sort>(() => initialSort(defaultSort));
  const [scrollRef, size] = useSize<HTMLDivElement>();
  const [scrollTop, setScrollTop] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 5_000);
    return () => clearInterval(t);
  }, []);
  const selecting = !!selection && !!onSelection;
  // Kept by identity while the same columns fit, so a resize does not sort the rows again.
  const narrow = size.w > 0 && size.w < 980;
  const major = useMemo(() => (narrow ? allColumns.filter((c) => !c.minor) : allColumns), [allColumns, narrow]);
  const fit = fitColumns(major, size.w, selecting ? ['36px'] : [], actions && actions.length ? [actionsTrack(actions.length)] : []);
  const kept = fit.columns.map((c) => c.id).join(' ');
  const rowActions = fit.after ? actions : undefined;
  const columns = useMemo(() => {
    const ids = new Set(kept.split(' '));
    return kept.split(' ').length === major.length ? major : major.filter((c) => ids.has(c.id));
  }, [major, kept]);
  const sorter = useRef<RowSorter | null>(null);
  // A table's first showing comes in steps, each a frame of its own rather than part of the
  // click that opened it: the empty table; the sort and the first half of the rows in view; the
  // rest. Drawing a screenful of rows for the first time is about as much work for the window's
  // engine as sorting 30,000 of them.
  const stage = useStages(true, 2, items.length <= FIRST_ROWS, true);
  const sorted = stage >= 1;
  const sortedRows = useMemo(
    () => (sorted ? (sorter.current ??= new RowSorter()).update(items, columns, sort) : NO_ROWS),
    [sorted, items, columns, sort],
  );
  // Filtered from the sorted rows, so a new filter never sorts again. The sorted rows may be
  // patched in place: a new snapshot of items picks again.
  const rows = useMemo(() => (shown ? sortedRows.filter((o) => shown.has(o)) : sortedRows), [sortedRows, shown, items]);
  const rowCount = sorted ? rows.length : shown ? shown.size : items.length;
  const template = useMemo(() => {
    const parts = columns.map((c) => c.width);
    if (selecting) parts.unshift('36px');
    if (rowActions && rowActions.length) parts.push(actionsTrack(rowActions.length));
    return fitTracks(parts, size.w).join(' ');
  }, [columns, selecting, rowActions, size.w]);
  // Rows are drawn again only when the template itself changes, not at every pixel of a resize.
  const grid = useMemo(() => ({ gridTemplateColumns: template }), [template]);

  // Scroll events come faster than frames: one update per frame.
  const frame = useRef(0);
  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setScrollTop(scrollRef.current?.scrollTop ?? 0);
    });
  };
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  const headHeight = 30;
  const bodyView = Math.max(0, size.h - headHeight);
  // The selected row comes into view, a third from the top.
  const lastSelected = useRef<string | undefined>(undefined);
  useLayoutEffect(() => {
    if (!selectedUid || selectedUid === lastSelected.current) return;
    const i = rows.findIndex((o) => objectId(o) === selectedUid);
    if (i < 0) return;
    lastSelected.current = selectedUid;
    const el = scrollRef.current;
    if (!el) return;
    const to = scrollFor(i, el.scrollTop, bodyView);
    if (to !== null) {
      el.scrollTop = to;
      setScrollTop(to);
    }
  }, [selectedUid, rows, bodyView, scrollRef]);

  const { start, end: last } = rowWindow(rows.length, scrollTop, bodyView || 800);
  const end = stage === 2 ? last : Math.min(last, start + Math.max(FIRST_ROWS, Math.ceil((last - start) / 2)));
  const onCheck = useMemo(
    () => (o: KObj) => {
      if (!selection || !onSelection) return;
      const next = new Set(selection);
      const id = objectId(o);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      onSelection(next);
    },
    [selection, onSelection],
  );
  const allChecked = selecting && selection!.size > 0 && rows.length > 0 && rows.every((o) => selection!.has(objectId(o)));
  const someChecked = selecting && selection!.size > 0 && !allChecked && rows.some((o) => selection!.has(objectId(o)));

  // Rows are keyed by their place, not their object: when a listing's pieces or a sort bring
  // other objects into view, the drawn rows take their texts instead of being built anew (in
  // the real window, rebuilding 28 rows took 13–30 ms of each showing). Rows keep no state.
  const visible: JSX.Element[] = [];
  for (let i = start; i < end; i++) {
    const o = rows[i];
    const id = objectId(o);
    visible.push(
      <Row key={i} o={o} index={i} columns={columns} grid={grid} now={now} filter={filter} selected={id === selectedUid}
        checked={selecting ? selection!.has(id) : null} actions={rowActions} onOpen={onOpen} onCheck={onCheck} onMenu={onMenu} />,
    );
  }

  spanEnd('table.render', t0, () => `${end - start} rows drawn`);
  return (
    <div className="table vtable" role="table" aria-rowcount={rowCount + 1} ref={scrollRef} onScroll={onScroll}>
      <div className="tr th" role="row" style={grid}>
        {selecting && (
          <div role="columnheader" className="td check">
            <input type="checkbox" aria-label="Select all" checked={allChecked}
              ref={(el) => { if (el) el.indeterminate = someChecked; }}
              onChange={() => onSelection!(allChecked ? new Set() : new Set(rows.map(objectId)))} />
          </div>
        )}
        {columns.map((c) => {
          const on = sort.column === c.id;
          return (
            <div key={c.id} role="columnheader" aria-sort={on ? (sort.desc ? 'descending' : 'ascending') : undefined}
              className={['td', 'sortable', c.align === 'right' && 'right', on && 'sorted'].filter(Boolean).join(' ')}
              data-column={c.id} onClick={() => setSort((s) => nextSort(s, c.id))}>
              {c.title}
              {on && (sort.desc ? <ArrowDown size={11} aria-hidden /> : <ArrowUp size={11} aria-hidden />)}
            </div>
          );
        })}
        {rowActions && rowActions.length > 0 && <div role="columnheader" className="td" />}
      </div>
      <div className="tbody" style={{ height: rowCount * ROW_HEIGHT }}>
        <div style={{ height: start * ROW_HEIGHT }} aria-hidden />
        {visible}
      </div>
    </div>
  );
}
