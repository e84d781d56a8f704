// Finding the list definition of any kind: the catalogue first, then the cluster's discovery.
import { useEffect, useState } from 'react';
import { Kube } from '../api';
import { defByKind } from './catalog';
import type { ListDef } from './columns';
import { discoveredDefinition, type APIResource } from './custom';

type Fetch = (cluster: string) => Promise<APIResource[]>;

let fetchResources: Fetch = (cluster) => Kube.resources(cluster);
const discovery = new Map<string, Promise<APIResource[]>>();

/** For tests: where discovery answers come from. */
export function setResourceFetcher(f: Fetch) {
  fetchResources = f;
  discovery.clear();
}

/** The cluster's resources, asked once and kept; a failure is forgotten so the next ask retries. */
export function discover(cluster: string): Promise<APIResource[]> {
  let p = discovery.get(cluster);
  if (!p) {
    p = Promise.resolve()
      .then(() => fetchResources(cluster))
      .then((r) => (Array.isArray(r) ? r : []));
    discovery.set(cluster, p);
    p.catch(() => {
      if (discovery.get(cluster) === p) discovery.delete(cluster);
    });
  }
  return p;
}

export function forgetDiscovery(cluster: string) {
  discovery.delete(cluster);
}

export function useDiscovery(cluster: string | null | undefined): APIResource[] {
  const [list, setList] = useState<APIResource[]>([]);
  useEffect(() => {
    setList([]);
    if (!cluster) return;
    let live = true;
    discover(cluster).then(
      (r) => live && setList(r),
      () => live && setList([]),
    );
    return () => {
      live = false;
    };
  }, [cluster]);
  return list;
}

function groupOf(apiVersion: string): string {
  const i = apiVersion.indexOf('/');
  return i < 0 ? '' : apiVersion.slice(0, i);
}

export async function resolveKind(cluster: string, kind: string, apiVersion?: string): Promise<ListDef | null> {
  const group = apiVersion ? groupOf(apiVersion) : undefined;
  const d = defByKind(kind);
  if (d && (group === undefined || d.gvr.group === group)) return d;
  let resources: APIResource[] = [];
  try {
    resources = await discover(cluster);
  } catch {
    resources = [];
  }
  const r = resources.find((x) => x.kind === kind && (group === undefined || x.group === group));
  return r ? discoveredDefinition(r) : null;
}
