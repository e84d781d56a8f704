// Which sidebar groups are collapsed, kept in local storage.
const KEY = 'sidebar-collapsed';

export type Collapsed = Record<string, boolean>;

export function readCollapsed(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): Collapsed {
  try {
    const raw = storage?.getItem(KEY);
    if (raw === null || raw === undefined) return { 'Access Control': true };
    const v = JSON.parse(raw);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { 'Access Control': true };
    return v as Collapsed;
  } catch {
    return { 'Access Control': true };
  }
}

export function writeCollapsed(c: Collapsed, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage) {
  try {
    storage?.setItem(KEY, JSON.stringify(c));
  } catch {
    // Storage may be full or off; the sidebar still works.
  }
}

/** A group is open unless flagged; a custom-resource subgroup is closed unless flagged false. */
export const groupOpen = (c: Collapsed, group: string) => !c[group];
export const subgroupOpen = (c: Collapsed, apiGroup: string) => c[`crd:${apiGroup}`] === false;
