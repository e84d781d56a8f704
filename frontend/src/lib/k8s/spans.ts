// Timings of the lists' work for the page benchmark, kept only while it asks for them
// (window.__why, set by bench/page_lists): one property read each when nobody asks.
interface Why {
  recs: unknown[];
}

function why(): Why | undefined {
  return (globalThis as { __why?: Why }).__why;
}

/** The start of a span, or 0 when nobody asks. */
export function spanStart(): number {
  return why() ? performance.now() : 0;
}

/** Records a span begun at `t0` (from spanStart); the detail is only made when asked. */
export function spanEnd(name: string, t0: number, detail?: () => string | number): void {
  const w = why();
  if (!w || !t0) return;
  w.recs.push([name, t0, performance.now() - t0, detail ? detail() : '']);
}
