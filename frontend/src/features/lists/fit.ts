// Fitting a table's columns into its width: when the columns' minimum widths add up to more
// than the table has, the flexible columns give up part of their minimum (down to a readable
// floor) before anything is pushed out of view, so the row actions and the status stay on screen
// at the window's default size and beside the details panel.

/** The row's side padding and the gap between columns, as the style sheet sets them for `.tr`. */
export const ROW_PADDING = 24;
export const COLUMN_GAP = 12;
/** No flexible column is squeezed below this, nor below 60 % of its own minimum. */
export const FLOOR = 72;

const minmax = /^minmax\(\s*(\d+(?:\.\d+)?)px\s*,\s*([^)]+)\)$/;
const fixed = /^(\d+(?:\.\d+)?)px$/;

function floorOf(t: string): number {
  const f = fixed.exec(t.trim());
  if (f) return Number(f[1]);
  const m = minmax.exec(t.trim());
  if (!m) return 0;
  const min = Number(m[1]);
  return Math.min(min, Math.max(FLOOR, Math.round(min * 0.6)));
}

/** The narrowest the tracks go: every flexible column at its floor. */
export function floorWidth(tracks: readonly string[]): number {
  return tracks.reduce((s, t) => s + floorOf(t), ROW_PADDING + COLUMN_GAP * Math.max(0, tracks.length - 1));
}

/**
 * The columns shown in a table `width` pixels wide, with `before` and `after` tracks beside them
 * (the selection box, the row actions), and whether the `after` tracks stay. Where even the
 * floors do not fit, columns go from the right, Age last, rather than push the row's status out of
 * view; then the row actions (the row's menu and the details panel have them), then the
 * namespace. The name and the two columns after it and the namespace always stay.
 */
export function fitColumns<C extends { id: string; width: string }>(
  columns: readonly C[], width: number, before: readonly string[] = [], after: readonly string[] = [],
): { columns: C[]; after: boolean } {
  const out = columns.slice();
  if (width <= 0) return { columns: out, after: true };
  const lead = columns.findIndex((c, i) => i > 0 && c.id !== 'namespace');
  const stay = lead < 0 ? columns.length : lead + 2;
  let tail = after;
  const over = () => floorWidth([...before, ...out.map((c) => c.width), ...tail]) > width;
  while (over() && out.length > stay) {
    let i = out.length - 1;
    while (i >= stay && out[i].id === 'age') i--;
    if (i < stay) i = out.length - 1;
    out.splice(i, 1);
  }
  if (over()) tail = [];
  const ns = out.findIndex((c) => c.id === 'namespace');
  if (over() && ns > 0) out.splice(ns, 1);
  return { columns: out, after: tail.length > 0 || after.length === 0 };
}

/** The grid tracks for a table `width` pixels wide (0: not measured yet, left as given). */
export function fitTracks(tracks: readonly string[], width: number): string[] {
  if (width <= 0) return tracks.slice();
  let used = ROW_PADDING + COLUMN_GAP * Math.max(0, tracks.length - 1);
  const flex: { i: number; min: number; floor: number; max: string }[] = [];
  tracks.forEach((t, i) => {
    const f = fixed.exec(t.trim());
    if (f) {
      used += Number(f[1]);
      return;
    }
    const m = minmax.exec(t.trim());
    if (m) {
      const min = Number(m[1]);
      flex.push({ i, min, floor: Math.min(min, Math.max(FLOOR, Math.round(min * 0.6))), max: m[2].trim() });
    }
  });
  const room = width - used;
  const mins = flex.reduce((s, c) => s + c.min, 0);
  if (mins <= room) return tracks.slice();
  // Scale the minimums by one factor; columns that would go below their floor stay at it and
  // the factor is worked out again for the others.
  const pinned = new Set<number>();
  let k = 0;
  for (;;) {
    const atFloor = flex.filter((c) => pinned.has(c.i)).reduce((s, c) => s + c.floor, 0);
    const rest = flex.filter((c) => !pinned.has(c.i));
    const restMins = rest.reduce((s, c) => s + c.min, 0);
    k = restMins > 0 ? Math.max(0, (room - atFloor) / restMins) : 0;
    const below = rest.filter((c) => c.min * k < c.floor);
    if (below.length === 0) break;
    below.forEach((c) => pinned.add(c.i));
  }
  const out = tracks.slice();
  for (const c of flex) {
    const min = pinned.has(c.i) ? c.floor : Math.max(c.floor, Math.floor(c.min * k));
    out[c.i] = `minmax(${min}px, ${c.max})`;
  }
  return out;
}
