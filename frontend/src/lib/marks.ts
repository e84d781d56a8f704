// Timings for the page benchmarks, kept only while one asks for them: one property read each when
// nobody asks, and a detail is a function so that nothing is formatted then.
//   mark: a point in time (window.__twMarks, the Overview's bench);
//   spanStart / spanEnd: a piece of work and how long it took (window.__why, the lists' bench).

export function mark(name: string, detail?: () => string | number): void {
  const m = (globalThis as { __twMarks?: unknown[] }).__twMarks;
  if (Array.isArray(m)) m.push(detail === undefined ? [name, performance.now()] : [name, performance.now(), detail()]);
}

function spans(): unknown[] | undefined {
  return (globalThis as { __why?: { recs: unknown[] } }).__why?.recs;
}

/** The start of a span, or 0 when nobody asks. */
export function spanStart(): number {
  return spans() ? performance.now() : 0;
}

/** Records a span begun at `t0` (from spanStart). */
export function spanEnd(name: string, t0: number, detail?: () => string | number): void {
  const r = spans();
  if (!r || !t0) return;
  r.push([name, t0, performance.now() - t0, detail ? detail() : '']);
}
