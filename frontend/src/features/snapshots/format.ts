// Texts of the snapshot and compare dialogs, without React.

export interface SnapshotResult {
  path: string;
  objects: number;
  logs: number;
  bytes: number;
  skipped: string[] | null;
}

export interface CompareColumn {
  cluster: string;
  clusterName: string;
  found: boolean;
  error?: string;
  yaml?: string;
}

export interface CompareRow {
  field: string;
  values: string[];
  differs: boolean;
}

export interface CompareResult {
  columns: CompareColumn[];
  rows: CompareRow[];
}

const units = ['B', 'Ki', 'Mi', 'Gi', 'Ti', 'Pi'];

/** 389120 → "380Ki", 1258291 → "1.2Mi", 512 → "512B", 0 → "0". */
export function binarySize(bytes: number): string {
  if (!bytes || bytes <= 0) return '0';
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0 || v >= 100) return `${Math.round(v)}${units[u]}`;
  return `${(Math.round(v * 10) / 10).toFixed(1)}${units[u]}`;
}

/** "Saved 52 objects and the logs of 4 containers, 1.2Mi." */
export function savedLine(r: SnapshotResult): string {
  const logs = r.logs ? ` and the logs of ${r.logs} containers` : '';
  return `Saved ${r.objects} objects${logs}, ${binarySize(r.bytes)}.`;
}

/** Index of the first found column, or -1. */
export function firstFound(columns: CompareColumn[]): number {
  return columns.findIndex((c) => c.found);
}

/** Columns offered a "YAML diff" link: found, not the first found, with two or more found. */
export function diffTargets(columns: CompareColumn[]): Set<number> {
  const out = new Set<number>();
  const first = firstFound(columns);
  if (first < 0 || columns.filter((c) => c.found).length < 2) return out;
  columns.forEach((c, i) => {
    if (c.found && i !== first) out.add(i);
  });
  return out;
}

/** "Found in 2 of 3 clusters · " and the count of differing rows. */
export function compareSummary(r: CompareResult): { found: number; total: number; differ: number; noun: string } {
  const differ = r.rows.filter((x) => x.differs).length;
  return {
    found: r.columns.filter((c) => c.found).length,
    total: r.columns.length,
    differ,
    noun: differ === 1 ? 'field' : 'fields',
  };
}

/** The dialog's width for a number of chosen clusters. */
export function compareWidth(selected: number): number {
  return Math.min(1200, 360 + 220 * selected);
}

/** Toggling a chip: removes it, or appends it at the end. */
export function toggle(selection: string[], id: string): string[] {
  return selection.includes(id) ? selection.filter((x) => x !== id) : [...selection, id];
}
