// The Logs tab's rules without React: sources, levels, hues, the bounded buffer and the saved form.
import { eachItem, sameText, skipSpace, stringEnd, writeUtf8 } from '../../lib/jsonText';
import type { KObj } from '../../lib/k8s/types';

export interface LogLine {
  pod?: string;
  container?: string;
  time?: string;
  text: string;
  note?: boolean;
  // Set by the buffer: the same for the same line while it is held, never the same for two lines.
  id?: number;
}

/** A whole workload's pods, as the merged stream asks for them. */
export interface WorkloadSource {
  kind: string;
  name: string;
  namespace: string;
  selector: Record<string, string>;
  containers: string[];
}

export type LogStatus = 'loading' | 'streaming' | 'ended' | 'error';

export const LINE_CAP = 50_000;
export const ROW_CAP = 5_000;
export const REFRESH_MS = 50;
export const tailChoices = [100, 200, 500, 1000, 5000, 0];

const workloadKinds = new Set(['Deployment', 'StatefulSet', 'DaemonSet', 'ReplicaSet', 'Job', 'Service']);

const labelMap = (m: unknown): Record<string, string> => {
  const out: Record<string, string> = {};
  if (m && typeof m === 'object' && !Array.isArray(m)) {
    for (const [k, v] of Object.entries(m as Record<string, unknown>)) if (typeof v === 'string') out[k] = v;
  }
  return out;
};

/** The workload source of an object, or null when it has none (another kind, or no selector label). */
export function workloadSource(kind: string, obj: KObj | null | undefined): WorkloadSource | null {
  if (!obj || !workloadKinds.has(kind)) return null;
  const spec = obj.spec ?? {};
  const selector = kind === 'Service' ? labelMap(spec.selector) : labelMap(spec.selector?.matchLabels);
  if (Object.keys(selector).length === 0) return null;
  const containers: string[] =
    kind === 'Service'
      ? []
      : (Array.isArray(spec.template?.spec?.containers) ? spec.template.spec.containers : [])
          .map((c: KObj) => String(c?.name ?? ''))
          .filter((n: string) => n !== '');
  return { kind, name: String(obj.metadata?.name ?? ''), namespace: String(obj.metadata?.namespace ?? ''), selector, containers };
}

/** Whether the details panel offers a Logs tab for the object: a pod, or a workload source. */
export function hasLogs(kind: string, obj: KObj | null | undefined): boolean {
  return kind === 'Pod' || workloadSource(kind, obj) !== null;
}

/** A pod's containers: init containers' names first, then the regular ones. */
export function podContainers(pod: KObj | null | undefined): { init: string[]; regular: string[] } {
  const names = (l: unknown) =>
    (Array.isArray(l) ? l : []).map((c: KObj) => String(c?.name ?? '')).filter((n: string) => n !== '');
  return { init: names(pod?.spec?.initContainers), regular: names(pod?.spec?.containers) };
}

export type Level = 'error' | 'warn' | 'debug' | null;

const levelPatterns = [
  /\b(?:level|lvl|severity)["']?\s*[=:]\s*["']?(\w+)/i,
  /\b(ERROR|ERR|FATAL|PANIC|WARN|WARNING)\b/i,
  // klog's header, at the line's start or after one token (a timestamp).
  /^(?:\S+\s*)?([EWF])\d{4} /i,
];

export function levelOf(text: string): Level {
  let best: { at: number; word: string } | null = null;
  for (const p of levelPatterns) {
    const m = p.exec(text);
    if (m && (best === null || m.index < best.at)) best = { at: m.index, word: m[1] };
  }
  if (!best) return null;
  switch (best.word.toLowerCase()) {
    case 'error': case 'err': case 'fatal': case 'panic': case 'critical': case 'crit': case 'e': case 'f':
      return 'error';
    case 'warn': case 'warning': case 'w':
      return 'warn';
    case 'debug': case 'trace':
      return 'debug';
    default:
      return null;
  }
}

const hues = [210, 150, 35, 280, 340, 190, 95, 15, 250, 55];

export function podHue(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  return hues[Math.abs(h) % 10];
}

export function shortPod(pod: string, workload: string): string {
  return workload && pod.startsWith(`${workload}-`) ? pod.slice(workload.length + 1) : pod;
}

export interface ShowContext {
  workload: string | null; // the workload's name; null for a pod
  timestamps: boolean;
  multi: boolean; // more than one container
}

/** "[pod/container] " of a workload line, empty otherwise. */
export function sourceTag(l: LogLine, c: ShowContext): string {
  if (c.workload === null || !l.pod) return '';
  const p = shortPod(l.pod, c.workload);
  return c.multi && l.container ? `${p}/${l.container}` : p;
}

export function savedForm(l: LogLine, c: ShowContext): string {
  let s = '';
  if (c.workload !== null && c.timestamps) s += `${l.time ?? ''} `;
  const tag = sourceTag(l, c);
  if (tag) s += `[${tag}] `;
  return s + l.text;
}

export function savedText(lines: LogLine[], c: ShowContext): string {
  return lines.map((l) => `${savedForm(l, c)}\n`).join('');
}

/** The time of a line as local HH:MM:SS.mmm, or the raw text when it is no valid time. */
export function shortTime(t: string): string {
  const ms = Date.parse(t);
  if (!Number.isFinite(ms)) return t;
  const d = new Date(ms);
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
}

/** A filter text as a case-insensitive search for it: no lower-cased copy of every line. */
export function matcher(filter: string): RegExp | null {
  return filter ? new RegExp(filter.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'i') : null;
}

export function visibleLines(lines: LogLine[], hidden: ReadonlySet<string>, filter: string): LogLine[] {
  if (!filter && hidden.size === 0) return lines;
  const m = matcher(filter);
  return lines.filter((l) => !(l.pod && hidden.has(l.pod)) && (!m || m.test(l.text)));
}

export function distinctPods(lines: readonly LogLine[]): string[] {
  const s = new Set<string>();
  for (const l of lines) if (!l.note && l.pod) s.add(l.pod);
  return [...s].sort();
}

/**
 * A list of lines read one at a time: a plain array is one, and so are the buffer and the lines
 * shown from it, which make each line's object only when it is asked for.
 */
export interface Lines {
  readonly length: number;
  at(i: number): LogLine | undefined;
  slice(from?: number, to?: number): LogLine[];
}

function sliceOf(l: Lines, from = 0, to = l.length): LogLine[] {
  const n = l.length;
  const a = from < 0 ? Math.max(0, n + from) : Math.min(from, n);
  const b = to < 0 ? Math.max(0, n + to) : Math.min(to, n);
  const out: LogLine[] = [];
  for (let i = a; i < b; i++) out.push(l.at(i)!);
  return out;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const NOTE = 1;
const CHUNK = 1 << 18;
const TIMED = 2;
const SEEN_LIMIT = 4096;

/**
 * The newest `cap` lines; counts what it dropped so the view can say so, and the pods it holds.
 *
 * A busy stream turns the whole buffer over every few seconds, so each line is kept without an
 * object of its own: its text and time as UTF-8 in chunks of bytes, its pod and container as
 * numbers, in rings of fixed size. The parsed batch dies young; a line's object is made only
 * when it is read (`at`), and carries `id`, the same for the same line while it is held.
 */
export class LineBuffer implements Lines {
  length = 0;
  // Lines dropped since the last clear: the line at index i is the (dropped + i)th one taken.
  dropped = 0;
  // Changes on clear, so views kept in step with the buffer know to start over.
  generation = 0;
  private first = 0; // the oldest line's slot
  private idBase = 0; // lines taken before the last clear, so ids are never given twice
  private readonly podOf: Uint32Array;
  private readonly containerOf: Uint32Array;
  private readonly flags: Uint8Array;
  private readonly chunkOf: Float64Array; // the chunk of the line's bytes (see `chunkBase`)
  private readonly start: Uint32Array; // where in it they begin
  private readonly timeLen: Uint32Array;
  private readonly textLen: Uint32Array;
  // The lines' bytes, each line's time then text in one piece, in chunks of CHUNK bytes (a line
  // longer than that has one of its own), oldest first; chunks[0] is chunk number `chunkBase`.
  // A chunk goes when its last line is dropped, to be used again: a stream that turns the
  // buffer over allocates nothing more and never copies what it holds.
  private chunks: Uint8Array[] = [];
  private chunkBase = 0;
  private head = 0; // where the next line goes in the last chunk
  private spare: Uint8Array[] = [];
  // Pod and container names, each held once with the number of slots that use it; 0 is none.
  private names: string[] = [''];
  private uses: number[] = [0];
  private nameIndex = new Map<string, number>();
  private freeNames: number[] = [];
  private podCount = new Map<string, number>();
  private podList: string[] | null = null;
  // Names met in JSON text by the hash of their characters, so a known one is not made again.
  private seen = new Map<number, string>();
  constructor(readonly cap = LINE_CAP) {
    this.podOf = new Uint32Array(cap);
    this.containerOf = new Uint32Array(cap);
    this.flags = new Uint8Array(cap);
    this.chunkOf = new Float64Array(cap);
    this.start = new Uint32Array(cap);
    this.timeLen = new Uint32Array(cap);
    this.textLen = new Uint32Array(cap);
  }

  push(batch: readonly LogLine[]) {
    // Only the newest `cap` of a batch would stay: the others are dropped unstored.
    const skip = Math.max(0, batch.length - this.cap);
    if (skip > 0) {
      this.dropOldest(this.length);
      this.dropped += skip;
    }
    for (let k = skip; k < batch.length; k++) this.add(batch[k]);
    this.letGo();
  }

  /**
   * Takes a batch as the JSON text of its list, from `from` to `to` of `text`, without parsing
   * it into objects: the lines' texts go straight into the buffer's bytes. `texts` is a list of
   * plain text lines (a container's log), otherwise a list of lines of string fields (`pod`,
   * `container`, `time`, `text`; a workload's). Each line is taken as `push` takes its parsed
   * form. Returns false, having taken nothing, for any other text: the caller parses that.
   */
  pushText(text: string, from: number, to: number, texts = false): boolean {
    // The whole batch is looked over first, so that it is taken whole or not at all.
    if (!eachItem(text, from, to, texts ? textEnd : lineEnd)) return false;
    eachItem(text, from, to, texts ? (t, i) => this.addText(t, i) : (t, i) => this.addLine(t, i));
    this.letGo();
    return true;
  }

  private add(l: LogLine) {
    const named = l.pod ? String(l.pod) : '';
    const time = typeof l.time === 'string' ? l.time : null;
    const text = String(l.text ?? '');
    const s = this.slot(this.name(named), this.name(l.container ? String(l.container) : ''), l.note ? '' : named, (l.note ? NOTE : 0) | (time !== null ? TIMED : 0));
    const b = this.bytesFor(s, ((time ?? '').length + text.length) * 3);
    this.timeLen[s] = this.put(b, time ?? '');
    this.textLen[s] = this.put(b, text);
  }

  /** A plain text line from its JSON string at `i`; returns where the string ends. */
  private addText(t: string, i: number): number {
    const e = stringEnd(t, i);
    this.write(this.slot(0, 0, '', 0), t, 0, 0, i + 1, e - 1);
    return e;
  }

  /** A line from its JSON object at `i` (of string fields, see `lineEnd`); returns where
   * the object ends. */
  private addLine(t: string, i: number): number {
    // Each field's string, without its quotes (0, 0 when absent).
    let pa = 0, pb = 0, ca = 0, cb = 0, ta = 0, tb = 0, xa = 0, xb = 0;
    let timed = false;
    i = skipSpace(t, i + 1);
    while (t.charCodeAt(i) === 34) {
      const ke = stringEnd(t, i);
      const v = skipSpace(t, skipSpace(t, ke) + 1);
      const ve = stringEnd(t, v);
      const k = field(t, i + 1, ke - 1);
      if (k === 0) (pa = v + 1), (pb = ve - 1);
      else if (k === 1) (ca = v + 1), (cb = ve - 1);
      else if (k === 2) (ta = v + 1), (tb = ve - 1), (timed = true);
      else (xa = v + 1), (xb = ve - 1);
      i = skipSpace(t, ve);
      if (t.charCodeAt(i) === 44) i = skipSpace(t, i + 1);
    }
    const pod = this.nameAt(t, pa, pb);
    this.write(this.slot(pod, this.nameAt(t, ca, cb), this.names[pod], timed ? TIMED : 0), t, ta, tb, xa, xb);
    return i + 1;
  }

  /** The name number of a JSON string's content, made into a string only when first seen. */
  private nameAt(t: string, a: number, b: number): number {
    if (a === b) return 0;
    let h = 0;
    let escaped = false;
    for (let k = a; k < b; k++) {
      const c = t.charCodeAt(k);
      if (c === 92) escaped = true;
      h = (Math.imul(h, 31) + c) | 0;
    }
    // A name with an escape is rare: it is made anew to be compared.
    const unescaped = escaped ? (JSON.parse(t.slice(a - 1, b + 1)) as string) : null;
    let n = this.seen.get(h);
    if (n === undefined || (unescaped !== null ? unescaped !== n : !sameText(t, a, b, n))) {
      n = unescaped ?? t.slice(a, b);
      if (this.seen.size >= SEEN_LIMIT) this.seen.clear();
      this.seen.set(h, n);
    }
    return this.name(n);
  }

  /** Writes a slot's time and text from their JSON strings' contents. */
  private write(s: number, t: string, ta: number, tb: number, xa: number, xb: number) {
    const b = this.bytesFor(s, (tb - ta + xb - xa) * 3);
    const at = writeUtf8(t, ta, tb, b, this.head);
    const end = writeUtf8(t, xa, xb, b, at);
    this.timeLen[s] = at - this.head;
    this.textLen[s] = end - at;
    this.head = end;
  }

  /** The chunk a slot's at most `n` bytes go in, at `head`, with the slot's place in it set. */
  private bytesFor(s: number, n: number): Uint8Array {
    const b = this.room(n);
    this.chunkOf[s] = this.chunkBase + this.chunks.length - 1;
    this.start[s] = this.head;
    return b;
  }

  /** A new line's slot, with its names and flags; the oldest line goes when the ring is full. */
  private slot(podOf: number, containerOf: number, pod: string, flags: number): number {
    if (this.length === this.cap) this.dropOldest(1);
    const s = (this.first + this.length) % this.cap;
    this.podOf[s] = podOf;
    this.containerOf[s] = containerOf;
    this.flags[s] = flags;
    this.length++;
    if (pod) {
      const n = this.podCount.get(pod) ?? 0;
      if (n === 0) this.podList = null;
      this.podCount.set(pod, n + 1);
    }
    return s;
  }

  at(i: number): LogLine | undefined {
    if (i < 0) i += this.length;
    if (!(i >= 0 && i < this.length)) return undefined;
    i = Math.trunc(i);
    const s = (this.first + i) % this.cap;
    const b = this.chunks[this.chunkOf[s] - this.chunkBase];
    const from = this.start[s];
    const tl = this.timeLen[s];
    const f = this.flags[s];
    const l: LogLine = { text: read(b, from + tl, this.textLen[s]), id: this.idBase + this.dropped + i };
    if (this.podOf[s]) l.pod = this.names[this.podOf[s]];
    if (this.containerOf[s]) l.container = this.names[this.containerOf[s]];
    if (f & TIMED) l.time = read(b, from, tl);
    if (f & NOTE) l.note = true;
    return l;
  }

  slice(from?: number, to?: number): LogLine[] {
    return sliceOf(this, from, to);
  }

  /** The distinct pods of the lines held, as `distinctPods` finds them, without a pass over them;
   * the same list until a pod comes or goes. */
  pods(): string[] {
    return (this.podList ??= [...this.podCount.keys()].sort());
  }

  clear() {
    this.idBase += this.dropped + this.length;
    this.length = 0;
    this.first = 0;
    this.dropped = 0;
    this.generation++;
    this.chunks = [];
    this.spare = [];
    this.head = 0;
    this.names = [''];
    this.uses = [0];
    this.nameIndex = new Map();
    this.freeNames = [];
    this.podCount = new Map();
    this.podList = null;
  }

  private dropOldest(n: number) {
    for (let k = 0; k < n; k++) {
      const s = this.first;
      const pod = this.names[this.podOf[s]];
      if (pod && !(this.flags[s] & NOTE)) {
        const c = (this.podCount.get(pod) ?? 1) - 1;
        if (c > 0) this.podCount.set(pod, c);
        else {
          this.podCount.delete(pod);
          this.podList = null;
        }
      }
      this.release(this.podOf[s]);
      this.release(this.containerOf[s]);
      this.first = (this.first + 1) % this.cap;
      this.length--;
      this.dropped++;
    }
  }

  private name(n: string): number {
    if (!n) return 0;
    let i = this.nameIndex.get(n);
    if (i === undefined) {
      i = this.freeNames.pop() ?? this.names.length;
      this.names[i] = n;
      this.uses[i] = 0;
      this.nameIndex.set(n, i);
    }
    this.uses[i]++;
    return i;
  }

  private release(i: number) {
    if (i === 0 || --this.uses[i] > 0) return;
    this.nameIndex.delete(this.names[i]);
    this.names[i] = '';
    this.freeNames.push(i);
  }

  /** Appends a text's UTF-8 at `head` in `b`, where `room` made room for it; returns its length
   * in bytes. */
  private put(b: Uint8Array, t: string): number {
    const from = this.head;
    let p = from;
    for (let i = 0; i < t.length; i++) {
      const c = t.charCodeAt(i);
      if (c >= 0x80) {
        p += encoder.encodeInto(t.slice(i), b.subarray(p)).written;
        break;
      }
      b[p++] = c;
    }
    this.head = p;
    return p - from;
  }

  /** The chunk a line of at most `n` bytes goes in, at `head`: the last one, or a new one. */
  private room(n: number): Uint8Array {
    const last = this.chunks[this.chunks.length - 1];
    // A long line's chunk is its alone, so that it goes with it.
    if (last && last.length === CHUNK && this.head + n <= CHUNK) return last;
    const b = (n <= CHUNK && this.spare.pop()) || new Uint8Array(Math.max(CHUNK, n));
    this.chunks.push(b);
    this.head = 0;
    return b;
  }

  /** Lets go of the chunks before the oldest line's; a few are kept to be used again. */
  private letGo() {
    const keep = this.length > 0 ? this.chunkOf[this.first] - this.chunkBase : this.chunks.length - 1;
    if (keep <= 0) return;
    for (const b of this.chunks.splice(0, keep)) if (b.length === CHUNK && this.spare.length < 2) this.spare.push(b);
    this.chunkBase += keep;
  }
}

const fields = ['pod', 'container', 'time', 'text'];

/** Which of a line's fields a JSON key (its characters from `a` to `b`) is, or -1. */
function field(t: string, a: number, b: number): number {
  for (let k = 0; k < fields.length; k++) if (sameText(t, a, b, fields[k])) return k;
  return -1;
}

/** The index just past the JSON string at `i`, or -1 when there is none: a plain text line. */
function textEnd(t: string, i: number): number {
  return t.charCodeAt(i) === 34 ? stringEnd(t, i) : -1;
}

/** The index just past the JSON object at `i` whose fields are strings under a line's keys, or
 * -1 when there is none. */
function lineEnd(t: string, i: number): number {
  if (t.charCodeAt(i) !== 123) return -1;
  i = skipSpace(t, i + 1);
  if (t.charCodeAt(i) === 125) return i + 1;
  for (;;) {
    if (t.charCodeAt(i) !== 34) return -1;
    const ke = stringEnd(t, i);
    if (ke < 0 || field(t, i + 1, ke - 1) < 0) return -1;
    i = skipSpace(t, ke);
    if (t.charCodeAt(i) !== 58) return -1;
    i = skipSpace(t, i + 1);
    if (t.charCodeAt(i) !== 34) return -1;
    const ve = stringEnd(t, i);
    if (ve < 0) return -1;
    i = skipSpace(t, ve);
    const c = t.charCodeAt(i);
    if (c === 125) return i + 1;
    if (c !== 44) return -1;
    i = skipSpace(t, i + 1);
  }
}

function read(b: Uint8Array, from: number, n: number): string {
  if (n === 0) return '';
  // Most log text is ASCII: made from the bytes directly, it needs no decoder call.
  if (n <= 256) {
    let ascii = true;
    for (let i = from; i < from + n; i++) if (b[i] >= 0x80) { ascii = false; break; }
    if (ascii) return String.fromCharCode.apply(null, b.subarray(from, from + n) as unknown as number[]);
  }
  return decoder.decode(b.subarray(from, from + n));
}

/**
 * The lines of a buffer that `visibleLines` keeps, kept in step with the buffer: each sync tests
 * only the lines that came since the last one and lets go of those the buffer dropped, so a busy
 * stream costs per new line, not per line held. It holds each shown line's place in the stream,
 * not the line.
 */
export class ShownLines implements Lines {
  private taken: number[] = []; // each shown line's place in the stream (see LineBuffer.dropped), from `head`
  private head = 0;
  private upto = 0; // lines of the stream looked at
  private generation = -1;
  private buffer: LineBuffer | null = null;
  private readonly match: RegExp | null;
  constructor(readonly hidden: ReadonlySet<string>, readonly filter: string) {
    this.match = matcher(filter);
  }
  get length() {
    return this.taken.length - this.head;
  }
  at(i: number): LogLine | undefined {
    if (i < 0) i += this.length;
    if (!(i >= 0 && i < this.length) || !this.buffer) return undefined;
    return this.buffer.at(this.taken[this.head + Math.trunc(i)] - this.buffer.dropped);
  }
  slice(from?: number, to?: number): LogLine[] {
    return sliceOf(this, from, to);
  }
  sync(b: LineBuffer): this {
    this.buffer = b;
    if (b.generation !== this.generation) {
      this.generation = b.generation;
      this.taken = [];
      this.head = 0;
      this.upto = 0;
    }
    const t = this.taken;
    while (this.head < t.length && t[this.head] < b.dropped) this.head++;
    // Let go of the places before `head` now and then, not at every sync.
    if (this.head > 1024 && this.head * 2 > t.length) {
      this.taken = t.slice(this.head);
      this.head = 0;
    }
    const m = this.match;
    for (let at = Math.max(this.upto, b.dropped); at < b.dropped + b.length; at++) {
      const l = b.at(at - b.dropped)!;
      if ((l.pod && this.hidden.has(l.pod)) || (m && !m.test(l.text))) continue;
      this.taken.push(at);
    }
    this.upto = b.dropped + b.length;
    return this;
  }
}

/**
 * Keys of the windowed rows: a line still on screen keeps its row's key, and a new line takes the
 * key of one that left, so a busy stream rewrites the same few rows in place instead of making
 * and dropping elements at every refresh. `held` (line's id, or the line → key) is updated for the
 * next render.
 */
export function slotsFor(held: Map<unknown, number>, rows: readonly LogLine[]): number[] {
  const keys: number[] = new Array(rows.length);
  const used = new Set<number>();
  for (let i = 0; i < rows.length; i++) {
    const k = held.get(rows[i].id ?? rows[i]);
    if (k !== undefined && !used.has(k)) {
      keys[i] = k;
      used.add(k);
    }
  }
  let free = 0;
  held.clear();
  for (let i = 0; i < rows.length; i++) {
    if (keys[i] === undefined) {
      while (used.has(free)) free++;
      keys[i] = free;
      used.add(free);
    }
    held.set(rows[i].id ?? rows[i], keys[i]);
  }
  return keys;
}

/** 12345 as "12,345", without the cost of the locale machinery on a first use. */
export function thousands(n: number): string {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/** Splits a text at its first case-insensitive match of `filter`. */
export function splitMatch(text: string, filter: string | RegExp | null): [string, string, string] | null {
  const m = typeof filter === 'string' ? matcher(filter) : filter;
  const found = m?.exec(text);
  if (!found) return null;
  const i = found.index;
  const end = i + found[0].length;
  return [text.slice(0, i), text.slice(i, end), text.slice(end)];
}
