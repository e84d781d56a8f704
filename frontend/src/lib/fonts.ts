// The web engine of the window looks up a font the first time text is laid out at a size and
// weight it has not seen. A dialog that brings several new ones at once stalled about 10 ms on
// them, on top of its own work; warming them here, one a task once the page has started, takes
// that out of the first time a dialog shows.

/** The font sizes (px) and weights the style sheets set; fonts.test.ts keeps them in step. */
export const FONT_SIZES = [10, 11, 11.5, 12, 12.5, 13, 14, 15, 16, 17, 20, 22];
export const FONT_WEIGHTS = [400, 500, 550, 600, 650, 700];
const MONO_WEIGHTS = [400, 600, 700];

const SAMPLE = 'abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,:;-_/()[]{}\'"+=*#%&@!?<>';

/** The `font` values to warm: every size with every weight in the page's family, every size in the
 * code family at its usual weights, and the body's size in italic (Markdown's emphasis). */
export function fontsInUse(): string[] {
  const out: string[] = [];
  for (const size of FONT_SIZES) {
    for (const w of FONT_WEIGHTS) out.push(`${w} ${size}px sans-serif`);
    for (const w of MONO_WEIGHTS) out.push(`${w} ${size}px var(--mono)`);
  }
  for (const w of [400, 700]) out.push(`italic ${w} 13px sans-serif`);
  return out;
}

/**
 * Lays out a line in each font, one font a task, in a box off screen that is removed at the end.
 * Returns a function that stops it.
 */
export function warmUp(fonts: string[], after = 1000, next: (fn: () => void) => void = (fn) => setTimeout(fn, 0)): () => void {
  let stopped = false;
  let box: HTMLDivElement | null = null;
  let i = 0;
  const done = () => {
    stopped = true;
    box?.remove();
    box = null;
  };
  const step = () => {
    if (stopped) return;
    if (i >= fonts.length) return done();
    if (!box) {
      box = document.createElement('div');
      box.setAttribute('aria-hidden', 'true');
      box.style.cssText = 'position:fixed;left:-10000px;top:0;visibility:hidden;pointer-events:none;white-space:nowrap;contain:strict;width:1px;height:1px;overflow:hidden';
      document.body.append(box);
    }
    const line = document.createElement('span');
    line.style.font = fonts[i++];
    line.textContent = SAMPLE;
    box.append(line);
    // Reading its width makes the engine lay it out now, in this task.
    void line.getBoundingClientRect().width;
    line.remove();
    next(step);
  };
  const t = setTimeout(step, after);
  return () => {
    clearTimeout(t);
    done();
  };
}
