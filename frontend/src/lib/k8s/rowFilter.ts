// A list's filter worked out a slice at a time, so typing never waits for 30,000 rows.
//
// What is shown is always one whole answer: the filter text, the items it was worked out on and
// the rows of those items that pass it. A newer request (a key typed, a new snapshot of the
// list) replaces the work in progress, which is dropped, so a stale answer never lands after a
// newer one. A text that narrows the one shown (one more letter) is looked for among the rows
// shown only, and the last few answers on the same items are kept, so a backspace takes one.
// The items' filter texts are kept by place, made ahead while nothing else waits: a key's search
// is then a look at an array and a search in a short text per row, not a look-up of each
// object's kept text.
import type { Column } from './columns';
import { filterTestOn, filterText, filterTextColumns, narrows, parseFilter, type Word } from './table';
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
  // Places in items to look at; null for all of them.
  base: readonly number[] | null;
  test: (o: KObj, text: string) => boolean;
  // How many of the columns show live usage, whose texts are apart.
  live: number;
  at: number;
  out: number[];
}

// The filter texts of one list of items by place, filled ahead a slice at a time and by the
// searches themselves.
interface Texts {
  items: readonly KObj[];
  columns: readonly Column[];
  fixed: readonly Column[];
  texts: (string | undefined)[];
  // Texts before this place are all made.
  at: number;
}

// How many answers on the same items are kept for a backspace.
const KEPT = 16;
// Rows tested between looks at the clock: a row whose text is not made yet takes tens of
// microseconds in the window's engine.
const CHECK_EVERY = 256;

// The practice search's word; what it finds is dropped.
const PRACTICE: Word[] = [{ text: '\u0000' }];

const liveCount = (columns: readonly Column[]) => columns.length - filterTextColumns(columns).length;

const wordsKey = (words: readonly Word[]) => words.map((w) => w.text).join(' ');

/**
 * Looks at the job's rows from its place on until they are done (true) or `until` has passed.
 * One function for the searches and their practice run, so the first key typed finds it compiled.
 */
function search(j: Job, texts: (string | undefined)[], until: number, clock: () => number): boolean {
  const { base, test, out, items, columns } = j;
  const n = base ? base.length : items.length;
  let k = j.at;
  // One word, no label test and no live columns (the filter most typed): a search in each text,
  // with no call per row.
  const one = j.words.length === 1 && !j.words[0].label && j.live === 0 ? j.words[0].text : null;
  if (one !== null) {
    while (k < n) {
      const end = Math.min(n, k + CHECK_EVERY);
      for (; k < end; k++) {
        const i = base ? base[k] : k;
        let t = texts[i];
        if (t === undefined) t = texts[i] = filterText(items[i], columns);
        if (t.includes(one)) out.push(i);
      }
      if (k < n && clock() >= until) {
        j.at = k;
        return false;
      }
    }
    j.at = n;
    return true;
  }
  while (k < n) {
    const end = Math.min(n, k + CHECK_EVERY);
    for (; k < end; k++) {
      const i = base ? base[k] : k;
      const o = items[i];
      let t = texts[i];
      if (t === undefined) t = texts[i] = filterText(o, columns);
      if (test(o, t)) out.push(i);
    }
    if (k < n && clock() >= until) {
      j.at = k;
      return false;
    }
  }
  j.at = n;
  return true;
}

type Rows = Pick<Filtered, 'rows' | 'shown'> & {
  // The rows' places in the items; null when every item passes.
  places: readonly number[] | null;
};

function rowsOf(items: readonly KObj[], places: number[]): Rows {
  if (places.length === items.length) return { rows: items, shown: null, places: null };
  const rows = places.map((i) => items[i]);
  return { rows, shown: new Set(rows), places };
}

export class RowFilter {
  private done: Filtered & { key: string; words: Word[]; columns: readonly Column[]; places: readonly number[] | null } | null = null;
  private job: Job | null = null;
  // Answers on the items and columns of the one shown, by their words.
  private kept = new Map<string, Rows>();
  private keptFor: { items: readonly KObj[]; columns: readonly Column[] } | null = null;
  private texts: Texts | null = null;
  // Whether the texts are being made ahead.
  private warming = false;
  private practice: Job | null = null;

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
    if (words.length === 0) return this.finish(text, key, words, items, columns, { rows: items, shown: null, places: null });
    if (d && d.key === key && d.items === items && d.columns === columns) return this.finish(text, key, words, items, columns, d);
    const kept = this.kept.get(key);
    if (kept) return this.finish(text, key, words, items, columns, kept);
    const narrower = d && d.items === items && d.columns === columns && narrows(words, d.words);
    this.job = { text, key, words, items, columns, base: narrower ? d.places : null, test: filterTestOn(columns, words), live: liveCount(columns), at: 0, out: [] };
  }

  /** Whether work is left for the last request. */
  get pending(): boolean {
    return this.job !== null;
  }

  /** Whether anything is left to do: the last request's work, or texts to make ahead. */
  get busy(): boolean {
    return this.job !== null || this.warming;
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
      if (!search(j, this.textsOf(j.items, j.columns).texts, until, clock)) return false;
      this.finish(j.text, j.key, j.words, j.items, j.columns, rowsOf(j.items, j.out));
      this.job = null;
    }
    const w = this.texts;
    if (this.warming && w && ahead) {
      const { items, columns, texts } = w;
      if (w.at < items.length) {
        do {
          const end = Math.min(items.length, w.at + CHECK_EVERY / 8);
          for (; w.at < end; w.at++) if (texts[w.at] === undefined) texts[w.at] = filterText(items[w.at], columns);
        } while (w.at < items.length && clock() < until);
      }
      // Then a search that finds nothing, over all of them: the engine compiles the search on it
      // (the first key's took twice as long as the later ones'), and its answer is dropped.
      if (w.at >= items.length) {
        const p = (this.practice ??= { text: '', key: '', words: PRACTICE, items, columns, base: null, test: filterTestOn(columns, PRACTICE), live: liveCount(columns), at: 0, out: [] });
        if (p.items !== items || p.columns !== columns) Object.assign(p, { items, columns, test: filterTestOn(columns, PRACTICE), live: liveCount(columns), at: 0, out: [] });
        if (search(p, texts, until, clock)) {
          this.warming = false;
          this.practice = null;
        }
      }
    }
    return true;
  }

  private textsOf(items: readonly KObj[], columns: readonly Column[]): Texts {
    const t = this.texts;
    if (t && t.items === items && t.fixed === filterTextColumns(columns)) return t;
    this.warming = false;
    return (this.texts = { items, columns, fixed: filterTextColumns(columns), texts: new Array<string | undefined>(items.length), at: 0 });
  }

  /**
   * Makes the filter texts of these items ahead, in the time `step` has left (a filter is about to
   * be typed). False when they are made or being made already.
   */
  warm(items: readonly KObj[], columns: readonly Column[]): boolean {
    const t = this.texts;
    if (t && t.items === items && t.fixed === filterTextColumns(columns) && (this.warming || t.at >= items.length)) return false;
    this.textsOf(items, columns);
    this.warming = true;
    return true;
  }

  private finish(text: string, key: string, words: Word[], items: readonly KObj[], columns: readonly Column[], r: Rows): void {
    const rows = { rows: r.rows, shown: r.shown, places: r.places };
    this.done = { text, items, ...rows, key, words, columns };
    if (words.length === 0) return;
    this.keptFor = { items, columns };
    this.kept.delete(key);
    this.kept.set(key, rows);
    if (this.kept.size > KEPT) this.kept.delete(this.kept.keys().next().value as string);
  }
}
