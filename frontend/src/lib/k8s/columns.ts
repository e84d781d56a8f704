// List definitions and columns: what a kind is called and what its list shows.
import { formatAge, timeMillis } from './format';
import type { GVR, KObj, Tone } from './types';

/** Cell content without React: plain text, or text with a tone shown as a badge or tinted text. */
export type Cell =
  | string
  | { text: string; tone?: Tone; badge?: boolean; dim?: boolean; title?: string; extra?: { text: string; tone: Tone } };

export interface Column {
  id: string;
  title: string;
  value: (o: KObj, now: number) => number | string;
  render?: (o: KObj, now: number) => Cell;
  width: string;
  align?: 'right';
  mono?: boolean;
  minor?: boolean;
  wrap?: boolean;
  /** A usage meter drawn before the cell's text. */
  meter?: (o: KObj) => { value: number; max: number } | null;
}

export interface ListDef {
  key: string;
  title: string;
  kind: string;
  gvr: GVR;
  namespaced: boolean;
  group: string;
  icon: string;
  defaultSort?: string;
  columns: Column[];
}

export const nameColumn: Column = {
  id: 'name',
  title: 'Name',
  value: (o) => o?.metadata?.name ?? '',
  width: 'minmax(220px, 2.2fr)',
};

export const namespaceColumn: Column = {
  id: 'namespace',
  title: 'Namespace',
  value: (o) => o?.metadata?.namespace ?? '',
  width: 'minmax(120px, 1fr)',
};

export const ageColumn: Column = {
  id: 'age',
  title: 'Age',
  value: (o) => -(timeMillis(o?.metadata?.creationTimestamp) ?? 0),
  render: (o, now) => ({
    text: formatAge(o?.metadata?.creationTimestamp, now),
    title: o?.metadata?.creationTimestamp ?? '',
  }),
  width: '72px',
  align: 'right',
};

/** Text of a cell for display, filtering and copying. */
export function cellText(c: Column, o: KObj, now: number): string {
  if (c.render) {
    const r = c.render(o, now);
    return typeof r === 'string' ? r : r.text;
  }
  const v = c.value(o, now);
  return v === '' || v === undefined || v === null ? '—' : String(v);
}

/** Whether a filter text (lower case) matches the cell: its shown text or its text value. */
export function cellMatches(c: Column, o: KObj, now: number, q: string): boolean {
  if (cellText(c, o, now).toLowerCase().includes(q)) return true;
  const v = c.value(o, now);
  return typeof v === 'string' && v.toLowerCase().includes(q);
}

export function col(
  id: string,
  title: string,
  value: Column['value'],
  opts: Partial<Omit<Column, 'id' | 'title' | 'value'>> = {},
): Column {
  return { id, title, value, width: 'minmax(90px, 1fr)', ...opts };
}
