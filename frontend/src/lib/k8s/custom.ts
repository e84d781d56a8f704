// Definitions made on the fly: custom resources (from their definitions) and discovered kinds.
import { ageColumn, nameColumn, namespaceColumn, type Column, type ListDef } from './columns';
import { formatAge } from './format';
import type { KObj } from './types';

export interface APIResource {
  group: string;
  version: string;
  resource: string;
  kind: string;
  namespaced: boolean;
  verbs?: string[];
}

/** Evaluates a simple JSON path (".status.conditions[0].type") against an object. */
export function jsonPath(obj: unknown, path: string): unknown {
  const p = path.startsWith('.') ? path.slice(1) : path;
  const parts: (string | number)[] = [];
  const re = /([^.[\]]+)|\[(\d+)\]/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(p)) !== null) parts.push(m[2] !== undefined ? Number(m[2]) : m[1]);
  let cur: unknown = obj;
  for (const part of parts) {
    if (cur === null || cur === undefined || typeof cur !== 'object') return undefined;
    cur = (cur as Record<string | number, unknown>)[part];
  }
  return cur;
}

export function jsonPathText(obj: unknown, path: string): string {
  const v = jsonPath(obj, path);
  if (v === undefined || v === null) return '';
  if (Array.isArray(v)) return v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x))).join(', ');
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

export function crdDefinition(crd: KObj): ListDef {
  const spec = crd?.spec ?? {};
  const versions: KObj[] = Array.isArray(spec.versions) ? spec.versions : [];
  const version = versions.find((v) => v.storage) ?? versions.find((v) => v.served) ?? versions[0];
  const group: string = spec.group ?? '';
  const plural: string = spec.names?.plural ?? '';
  const namespaced = spec.scope === 'Namespaced';
  const printer: KObj[] = (Array.isArray(version?.additionalPrinterColumns) ? version!.additionalPrinterColumns : [])
    .filter((c: KObj) => c.jsonPath !== '.metadata.creationTimestamp' && !c.priority)
    .slice(0, 5);
  const extra: Column[] = printer.map((c) => {
    const numeric = c.type === 'integer' || c.type === 'number';
    const column: Column = {
      id: `p:${c.name}`,
      title: String(c.name ?? ''),
      value: (o) => (numeric ? Number(jsonPath(o, c.jsonPath)) || 0 : jsonPathText(o, c.jsonPath)),
      width: 'minmax(90px, 1fr)',
    };
    if (c.type === 'date') {
      // The value stays the path's text (RFC 3339 text sorts by time as it is), so a
      // filter matches what the object holds; only the cell shows it as an age.
      column.render = (o, now) => {
        const t = jsonPathText(o, c.jsonPath);
        return { text: formatAge(t || null, now), title: t };
      };
    }
    return column;
  });
  return {
    key: `cr:${group}/${plural}`,
    title: spec.names?.kind || crd?.metadata?.name || plural,
    kind: spec.names?.kind ?? '',
    gvr: { group, version: version?.name || 'v1', resource: plural },
    namespaced,
    group,
    icon: 'puzzle',
    columns: [nameColumn, ...(namespaced ? [namespaceColumn] : []), ...extra, ageColumn],
  };
}

export function discoveredDefinition(r: APIResource): ListDef {
  return {
    key: `gen:${r.group}/${r.resource}`,
    title: r.kind,
    kind: r.kind,
    gvr: { group: r.group, version: r.version, resource: r.resource },
    namespaced: r.namespaced,
    group: r.group,
    icon: 'puzzle',
    columns: [nameColumn, ...(r.namespaced ? [namespaceColumn] : []), ageColumn],
  };
}
