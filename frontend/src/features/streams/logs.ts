// The Logs tab's rules without React: sources, levels, hues, the bounded buffer and the saved form.
import type { KObj } from '../../lib/k8s/types';

export interface LogLine {
  pod?: string;
  container?: string;
  time?: string;
  text: string;
  note?: boolean;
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
  /^\S+\s*([EWF])\d{4} /i,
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

/** The newest `cap` lines; counts what it dropped so the view can say so, and the pods it holds. */
export class LineBuffer {
  lines: LogLine[] = [];
  // Lines dropped since the last clear: the line at index i is the (dropped + i)th one taken.
  dropped = 0;
  // Changes on clear, so views kept in step with the buffer know to start over.
  generation = 0;
  private podCount = new Map<string, number>();
  private podList: string[] | null = null;
  constructor(readonly cap = LINE_CAP) {}
  push(batch: readonly LogLine[]) {
    for (const l of batch) {
      this.lines.push(l);
      if (!l.note && l.pod) {
        const n = this.podCount.get(l.pod) ?? 0;
        if (n === 0) this.podList = null;
        this.podCount.set(l.pod, n + 1);
      }
    }
    const over = this.lines.length - this.cap;
    if (over > 0) {
      for (let i = 0; i < over; i++) {
        const l = this.lines[i];
        if (l.note || !l.pod) continue;
        const n = (this.podCount.get(l.pod) ?? 1) - 1;
        if (n > 0) this.podCount.set(l.pod, n);
        else {
          this.podCount.delete(l.pod);
          this.podList = null;
        }
      }
      this.lines.splice(0, over);
      this.dropped += over;
    }
  }
  /** The distinct pods of the lines held, as `distinctPods` finds them, without a pass over them;
   * the same list until a pod comes or goes. */
  pods(): string[] {
    return (this.podList ??= [...this.podCount.keys()].sort());
  }
  clear() {
    this.lines = [];
    this.dropped = 0;
    this.generation++;
    this.podCount = new Map();
    this.podList = null;
  }
}

/**
 * The lines of a buffer that `visibleLines` keeps, kept in step with the buffer: each sync tests
 * only the lines that came since the last one and lets go of those the buffer dropped, so a busy
 * stream costs per new line, not per line held.
 */
export class ShownLines {
  lines: LogLine[] = [];
  private taken: number[] = []; // each shown line's place in the stream (see LineBuffer.dropped)
  private upto = 0; // lines of the stream looked at
  private generation = -1;
  private readonly match: RegExp | null;
  constructor(readonly hidden: ReadonlySet<string>, readonly filter: string) {
    this.match = matcher(filter);
  }
  sync(b: LineBuffer): LogLine[] {
    if (b.generation !== this.generation) {
      this.generation = b.generation;
      this.lines = [];
      this.taken = [];
      this.upto = 0;
    }
    let gone = 0;
    while (gone < this.taken.length && this.taken[gone] < b.dropped) gone++;
    if (gone > 0) {
      this.lines.splice(0, gone);
      this.taken.splice(0, gone);
    }
    const m = this.match;
    for (let at = Math.max(this.upto, b.dropped); at < b.dropped + b.lines.length; at++) {
      const l = b.lines[at - b.dropped];
      if ((l.pod && this.hidden.has(l.pod)) || (m && !m.test(l.text))) continue;
      this.lines.push(l);
      this.taken.push(at);
    }
    this.upto = b.dropped + b.lines.length;
    return this.lines;
  }
}

/**
 * Keys of the windowed rows: a line still on screen keeps its row's key, and a new line takes the
 * key of one that left, so a busy stream rewrites the same few rows in place instead of making
 * and dropping elements at every refresh. `held` (line → key) is updated for the next render.
 */
export function slotsFor(held: Map<LogLine, number>, rows: readonly LogLine[]): number[] {
  const keys: number[] = new Array(rows.length);
  const used = new Set<number>();
  for (let i = 0; i < rows.length; i++) {
    const k = held.get(rows[i]);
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
    held.set(rows[i], keys[i]);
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
