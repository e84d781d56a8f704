// Mounts in steps, one a frame: each step is a piece of work of its own for the engine (a
// render, then its style and layout) rather than all of it in one long task.
import { useEffect, useState } from 'react';

/**
 * The stage to draw, from 0 up to `last`, one more each frame while `on`; back to 0 when `on`
 * turns false. `jump` from 0 goes straight to the last (nothing worth splitting). `afterPaint`
 * moves each stage past the frame that paints the one before, into a task of its own, rather
 * than into that frame's callbacks (where its work would join the frame's layout and paint).
 */
export function useStages(on: boolean, last: number, jump = false, afterPaint = false): number {
  const [stage, setStage] = useState(0);
  const shown = !on ? 0 : stage === 0 && jump ? last : Math.min(stage, last);
  useEffect(() => {
    if (!on) {
      if (stage !== 0) setStage(0);
      return;
    }
    if (shown >= last) {
      if (stage !== shown) setStage(shown);
      return;
    }
    let done = false;
    const next = () => {
      if (done) return;
      done = true;
      setStage(shown + 1);
    };
    // A frame's callbacks run before it is drawn and what they change renders after it, so each
    // stage has a frame of its own; a page that draws no frames (hidden) still gets every stage.
    let after: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(afterPaint ? () => void (after = setTimeout(next, 0)) : next);
    const late = setTimeout(next, 100);
    return () => {
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(after);
      clearTimeout(late);
    };
  }, [on, stage, shown, last, afterPaint]);
  return shown;
}

/**
 * The Logs body's first lines in three frames when they overflow the box: 0, the pod chips above an
 * empty body; 1, the body's full height, which makes it a scroller (the engine builds the
 * scroller's layers); 2, the lines drawn into it. Lines that fit make no scroller and are drawn
 * at once. Back to 0 on a clear.
 */
export function useFirstFrames(hasLines: boolean, overflows: boolean): 0 | 1 | 2 {
  return useStages(hasLines, 2, !overflows) as 0 | 1 | 2;
}
