// A list's filter worked out a slice at a time, so typing never waits for 30,000 rows.
//
// What is shown is always one whole answer: the filter text, the items it was worked out on and
// the rows of those items that pass it. A newer request (a key typed, a new snapshot of the
// list) replaces the work in progress, which is dropped, so a stale answer never lands after a
// newer one. A text that narrows the one shown (one more letter) is looked for among the rows
// shown only, and the last few answers on the same items are kept, so a backspace takes one.
import type { Column } from './columns';
import { filterTest, narrows, parseFilter, warmFilterText, type Word } from './table';
import type { KObj } from './types';

export interface Filtered {
  /** The filter text the rows are for, as typed. */
  text: string;
  /** The items the rows were picked from. */
  items: readonly KObj[];
  /** The items that pass, in the items' order. */
  rows: readonly KObj[];
  /** The same rows as a set; null when every item passes. */
  shown: ReadonlySet<KObj> | null;
}

interface Job {
  text: string;
  key: string;
  words: Word[];
  items: readonly KObj[];
  columns: readonly Column[];
  base: readonly KObj[];
  test: (o: KObj) => boolean;
  at: number;
  out: KObj[];
}

// How many answers on the same items are kept for a backspace.
const KEPT = 16;
// Rows tested between looks at the clock: a row whose text is not made yet takes tens of
// microseconds in the window's engine.
const CHECK_EVERY = 256;

const wordsKey = (words: readonly Word[]) => words.map((w) => w.text).join(' ');

type Rows = Pick<Filtered, 'rows' | 'shown'>;

function rowsOf(items: readonly KObj[], rows: readonly KObj[]): Rows {
  return { rows, shown: rows.length === items.length ? null : new Set(rows) };
}

export class RowFilter {
  private done: Filtered & { key: string; words: Word[]; columns: readonly Column[] } | null = null;
  private job: Job | null = null;
  // Answers on the items and columns of the one shown, by their words.
  private kept = new Map<string, Rows>();
  private keptFor: { items: readonly KObj[]; columns: readonly Column[] } | null = null;
  // Objects whose filter texts are made ahead, a slice at a time, while nothing else waits.
  private warming: { items: readonly KObj[]; columns: readonly Column[]; at: number } | null = null;
  private warmed: { items: readonly KObj[]; columns: readonly Column[] } | null = null;

  /**
   * Asks for the rows of `items` that pass `text`. An answer at hand (no filter, the one shown,
   * one kept) is taken at once; otherwise work starts, and `pending` tells it is not done.
   */
  want(items: readonly KObj[], columns: readonly Column[], text: string): void {
    const d = this.done;
    if (d && d.text === text && d.items === items && d.columns === columns) {
      this.job = null;
      return;
    }
    const words = parseFilter(text);
    const key = wordsKey(words);
    const j = this.job;
    if (j && j.key === key && j.items === items && j.columns === columns) {
      j.text = text;
      return;
    }
    this.job = null;
    if (this.keptFor && (this.keptFor.items !== items || this.keptFor.columns !== columns)) this.kept.clear();
    if (words.length === 0) return this.finish(text, key, words, items, columns, { rows: items, shown: null });
    if (d && d.key === key && d.items === items && d.columns === columns) return this.finish(text, key, words, items, columns, d);
    const kept = this.kept.get(key);
    if (kept) return this.finish(text, key, words, items, columns, kept);
    const narrower = d && d.items === items && d.columns === columns && narrows(words, d.words);
    this.job = { text, key, words, items, columns, base: narrower ? d.rows : items, test: filterTest(columns, words), at: 0, out: [] };
  }

  /** Whether work is left for the last request. */
  get pending(): boolean {
    return this.job !== null;
  }

  /** Whether anything is left to do: the last request's work, or texts to make ahead. */
  get busy(): boolean {
    return this.job !== null || this.warming !== null;
  }

  /** The answer to show: the last request's once it is done, until then the one before. */
  get result(): Filtered | null {
    return this.done;
  }

  /**
   * Works on the last request until it is done or `until` (a time of `clock`) has passed; then,
   * with time left and `ahead`, makes filter texts ahead. True when the request's answer is done.
   */
  step(until: number, clock: () => number = () => performance.now(), ahead = true): boolean {
    const j = this.job;
    if (j) {
      const { base, test, out } = j;
      let i = j.at;
      while (i < base.length) {
        const end = Math.min(base.length, i + CHECK_EVERY);
        for (; i < end; i++) if (test(base[i])) out.push(base[i]);
        if (i < base.length && clock() >= until) {
          j.at = i;
          return false;
        }
      }
      this.finish(j.text, j.key, j.words, j.items, j.columns, rowsOf(j.items, out));
      this.job = null;
    }
    const w = this.warming;
    if (w && ahead) {
      do {
        const end = Math.min(w.items.length, w.at + CHECK_EVERY / 8);
        for (; w.at < end; w.at++) warmFilterText(w.items[w.at], w.columns);
      } while (w.at < w.items.length && clock() < until);
      if (w.at >= w.items.length) {
        this.warmed = w;
        this.warming = null;
      }
    }
    return true;
  }

  /**
   * Makes the filter texts of these items ahead, in the time `step` has left (a filter is about to
   * be typed). False when they are made or being made already.
   */
  warm(items: readonly KObj[], columns: readonly Column[]): boolean {
    const w = this.warming ?? this.warmed;
    if (w && w.items === items && w.columns === columns) return false;
    this.warming = { items, columns, at: 0 };
    return true;
  }

  private finish(text: string, key: string, words: Word[], items: readonly KObj[], columns: readonly Column[], r: Rows): void {
    const rows = { rows: r.rows, shown: r.shown };
    this.done = { text, items, ...rows, key, words, columns };
    if (words.length === 0) return;
    this.keptFor = { items, columns };
    this.kept.delete(key);
    this.kept.set(key, rows);
    if (this.kept.size > KEPT) this.kept.delete(this.kept.keys().next().value as string);
  }
}
