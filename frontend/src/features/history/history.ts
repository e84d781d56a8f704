// The page's view of the change timeline: records, windows, the filters of the Changes
// section and the query's window start.
export interface Change {
  id: string;
  time: string;
  cluster: string;
  kind: string;
  namespace: string;
  name: string;
  type: string;
  summary: string[];
  warning?: boolean;
  actor?: string;
  before?: string;
  after?: string;
  offline?: boolean;
}

export interface TimelineQuery {
  cluster: string;
  namespace?: string;
  kind?: string;
  name?: string;
  since?: string;
  limit?: number;
}

export const windows = [
  { id: '1h', label: 'Last hour', ms: 3600_000 },
  { id: '6h', label: 'Last 6 hours', ms: 6 * 3600_000 },
  { id: '24h', label: 'Last 24 hours', ms: 24 * 3600_000 },
  { id: '7d', label: 'Last 7 days', ms: 7 * 24 * 3600_000 },
] as const;
export type WindowId = (typeof windows)[number]['id'];

/** The window start: now minus the length, UTC, without fractional seconds. */
export function sinceFor(ms: number, now = Date.now()): string {
  return new Date(now - ms).toISOString().replace(/\.\d+Z$/, 'Z');
}

export interface Filters {
  kind: string;
  problems: boolean;
  edits: boolean;
  text: string;
}
export const noFilters: Filters = { kind: '', problems: false, edits: false, text: '' };
export const filtersActive = (f: Filters) => !!(f.kind || f.problems || f.edits || f.text);

export function filterChanges(list: Change[], f: Filters): Change[] {
  const needle = f.text.toLowerCase();
  return list.filter((c) => {
    if (f.kind && c.kind !== f.kind) return false;
    if (f.problems && !c.warning) return false;
    if (f.edits && (c.type === 'status' || c.type === 'event')) return false;
    if (needle) {
      const hay = [c.kind, c.namespace, c.name, (c.summary ?? []).join(' '), c.actor ?? ''].join(' ').toLowerCase();
      if (!hay.includes(needle)) return false;
    }
    return true;
  });
}

export const kindsOf = (list: Change[]) => [...new Set(list.map((c) => c.kind))].sort();

export const tagText = (c: Change) => (c.type === 'event' ? 'warning' : c.type);
export function tagTone(c: Change): 'warn' | 'bad' | 'ok' | 'muted' {
  if (c.warning) return 'warn';
  if (c.type === 'deleted') return 'bad';
  if (c.type === 'created') return 'ok';
  return 'muted';
}
export function toggleLabel(c: Change): string {
  if (c.type === 'updated') return 'Diff';
  if (c.type === 'created') return 'Spec';
  return 'Spec before';
}

/** Whether anything of the namespace is recorded: it, or the whole cluster, is a target. */
export function recorded(targets: { cluster: string; namespace: string }[], cluster: string, ns: string) {
  return targets.some((t) => t.cluster === cluster && (t.namespace === '' || t.namespace === ns));
}
