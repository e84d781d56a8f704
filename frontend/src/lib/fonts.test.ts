import { afterEach, describe, expect, it, vi } from 'vitest';
import { FONT_SIZES, FONT_WEIGHTS, fontsInUse, warmUp } from './fonts';

// The style sheets' own text, read from the source tree (the test runner gives imported sheets
// as empty text).
interface Entry { name: string; isDirectory(): boolean }
interface Fs {
  readdirSync(dir: string, o: { withFileTypes: true }): Entry[];
  readFileSync(file: string, enc: 'utf8'): string;
}
const fsModule = 'node:fs';
const fs = (await import(/* @vite-ignore */ fsModule)) as Fs;
const sheets = (dir: string): string[] =>
  fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sheets(`${dir}/${e.name}`) : e.name.endsWith('.css') ? [fs.readFileSync(`${dir}/${e.name}`, 'utf8')] : [],
  );
// The runner works in the page's folder.
const src = `${(globalThis as unknown as { process: { cwd(): string } }).process.cwd()}/src`;

describe('font warm-up', () => {
  afterEach(() => vi.useRealTimers());

  it('covers every size and weight the style sheets set', () => {
    const css = sheets(src).join('\n');
    const sizes = new Set<number>();
    const weights = new Set<number>();
    for (const [, v] of css.matchAll(/font-size:\s*([\d.]+)px/g)) sizes.add(Number(v));
    for (const [, , v] of css.matchAll(/font:\s*(?:(\d{3})\s+)?([\d.]+)px/g)) sizes.add(Number(v));
    for (const [, v] of css.matchAll(/font-weight:\s*(\d{3})/g)) weights.add(Number(v));
    for (const [, v] of css.matchAll(/font:\s*(\d{3})\s/g)) weights.add(Number(v));
    expect(sizes.size).toBeGreaterThan(3);
    expect([...sizes].filter((s) => !FONT_SIZES.includes(s))).toEqual([]);
    expect([...weights].filter((w) => !FONT_WEIGHTS.includes(w))).toEqual([]);
  });

  it('lays out each font in a task of its own and leaves nothing behind', () => {
    vi.useFakeTimers();
    const fonts = fontsInUse().slice(0, 3);
    const seen: string[] = [];
    const spy = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      seen.push(this.style.font);
      return new DOMRect();
    });
    warmUp(fonts, 100);
    vi.advanceTimersByTime(99);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toHaveLength(1);
    vi.runAllTimers();
    expect(seen).toHaveLength(3);
    expect(document.querySelector('[aria-hidden="true"]')).toBeNull();
    spy.mockRestore();
  });

  it('stops when asked, taking its box away', () => {
    vi.useFakeTimers();
    const stop = warmUp(fontsInUse(), 0);
    vi.advanceTimersByTime(0);
    expect(document.body.querySelector('[aria-hidden="true"]')).not.toBeNull();
    stop();
    vi.runAllTimers();
    expect(document.body.querySelector('[aria-hidden="true"]')).toBeNull();
  });
});

describe('style sheet animations', () => {
  // The window's engine composites an animated transform, opacity or filter on a layer of its
  // own every frame; without a GPU that costs every frame of the page tens of milliseconds.
  it('animate no property that gets a layer of its own', () => {
    const css = sheets(src).join('\n');
    const frames = [...css.matchAll(/@keyframes\s+([\w-]+)\s*\{((?:[^{}]*\{[^{}]*\})*)\s*\}/g)];
    expect(frames.map(([, name]) => name)).toEqual(expect.arrayContaining(['spin', 'pulse']));
    const layered = frames.filter(([, , body]) => /(^|[{;\s])(transform|opacity|filter|translate|rotate|scale)\s*:/.test(body)).map(([, name]) => name);
    expect(layered).toEqual([]);
  });
});
