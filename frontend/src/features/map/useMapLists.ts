// The lists the Map reads, asked only for kinds the cluster serves, and held back 250 ms after
// the last change so a burst of updates redraws once.
import { useEffect, useRef, useState } from 'react';
import { useList } from '../../lib/k8s/lists';
import { useDiscovery } from '../../lib/k8s/resolver';
import type { ListSnapshot } from '../../lib/k8s/watchCache';
import { configKinds, mapKinds, type MapLists } from './model';

export const SETTLE_MS = 250;

export interface MapData {
  lists: MapLists;
  loading: boolean;
  error?: string;
}

/** Which kinds are read: gateway kinds only when discovered, config kinds only when asked for. */
export function readKinds(discovered: { group: string; resource: string }[], config: boolean): Set<string> {
  const served = (resource: string) => discovered.some((r) => r.group === 'gateway.networking.k8s.io' && r.resource === resource);
  const out = new Set<string>();
  for (const k of mapKinds) {
    if (k.kind === 'Gateway' && !served('gateways')) continue;
    if (k.kind === 'HTTPRoute' && !served('httproutes')) continue;
    if (!config && configKinds.has(k.kind)) continue;
    out.add(k.kind);
  }
  return out;
}

/** What the snapshots give the model: loaded kinds with their items, the loading flag and the error. */
export function mapData(snaps: [string, ListSnapshot | null][]): MapData {
  const lists: MapLists = {};
  let loading = false;
  let podError: string | undefined;
  let deployError: string | undefined;
  for (const [kind, s] of snaps) {
    if (!s) continue;
    if (s.error !== undefined && s.items.length === 0) {
      if (kind === 'Pod') podError = s.error;
      if (kind === 'Deployment') deployError = s.error;
      continue;
    }
    lists[kind] = s.items;
    if (s.loading && s.items.length === 0) loading = true;
  }
  const error = podError ?? deployError;
  return error !== undefined ? { lists, loading, error } : { lists, loading };
}

export function useMapLists(cluster: string, namespace: string, config: boolean): MapData {
  const kinds = readKinds(useDiscovery(cluster), config);
  // One hook per kind, always in the same order; a kind not read asks for nothing.
  const snaps: [string, ListSnapshot | null][] = mapKinds.map((k) => {
    const on = kinds.has(k.kind);
    // eslint-disable-next-line react-hooks/rules-of-hooks
    const s = useList(cluster, on ? k.gvr : null, namespace);
    return [k.kind, on ? s : null];
  });
  const current = useRef<MapData | null>(null);
  const next = mapData(snaps);
  if (!current.current) current.current = next;
  const latest = useRef(next);
  latest.current = next;
  const [shown, setShown] = useState<MapData>(current.current);
  const signature = snaps.map(([, s]) => s);
  useEffect(() => {
    const t = setTimeout(() => setShown(latest.current), SETTLE_MS);
    return () => clearTimeout(t);
    // Every snapshot object is replaced when its list changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, signature);
  return shown;
}
