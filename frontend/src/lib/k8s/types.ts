// Shapes the page shares about cluster objects.

// Objects arrive as the API server wrote them; fields are read defensively.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type KObj = Record<string, any>;

export type Tone = 'ok' | 'warn' | 'bad' | 'info' | 'muted';

export interface GVR {
  group: string;
  version: string;
  resource: string;
}

export function gvrKey(g: GVR): string {
  return `${g.group}/${g.version}/${g.resource}`;
}

/** Object identity: the uid, else namespace/name. */
export function objectId(o: KObj): string {
  const md = o?.metadata ?? {};
  return md.uid ? String(md.uid) : `${md.namespace ?? ''}/${md.name ?? ''}`;
}
