import { useEffect, useState } from 'react';

/**
 * How many of `count` items to draw: `step` at once, then `step` more after each paint, so a
 * long list shows its top at once and never holds the page for long while the rest comes.
 */
export function useProgressive(count: number, step: number): number {
  const [drawn, setDrawn] = useState(step);
  useEffect(() => {
    if (drawn >= count) return;
    let t: ReturnType<typeof setTimeout> | undefined;
    const id = requestAnimationFrame(() => {
      t = setTimeout(() => setDrawn((n) => n + step), 0);
    });
    return () => {
      cancelAnimationFrame(id);
      if (t !== undefined) clearTimeout(t);
    };
  }, [drawn, count, step]);
  return Math.min(count, drawn);
}
