// Timing marks for the benchmark, kept only while it asks for them (window.__twMarks). The detail
// is a function so that nothing is formatted while nobody asks.
export function mark(name: string, detail?: () => string | number): void {
  const m = (globalThis as { __twMarks?: unknown[] }).__twMarks;
  if (Array.isArray(m)) m.push(detail === undefined ? [name, performance.now()] : [name, performance.now(), detail()]);
}
