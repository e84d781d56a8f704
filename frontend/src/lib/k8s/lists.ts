// The page's shared lists: one WatchCache over the bridge, plus the hooks views use.
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { Kube, channel, errorText } from '../api';
import { initialSnapshot, listKey, WatchCache, type ListSnapshot, type WatchEvent } from './watchCache';
import type { GVR, KObj } from './types';

export const watchCache = new WatchCache({
  open: (handler) => channel<WatchEvent>(handler),
  watch: (cluster, gvr, ns, stream) => Kube.watch(cluster, gvr, ns, stream),
  errorText,
});

/** A live list, shared with every other user of the same cluster, kind and namespace. */
export function useList(cluster: string | null | undefined, gvr: GVR | null | undefined, namespace = ''): ListSnapshot {
  const key = cluster && gvr ? listKey(cluster, gvr, namespace) : '';
  const subscribe = useCallback(
    (listener: () => void) => (key ? watchCache.subscribe(key, cluster!, gvr!, namespace, listener) : () => {}),
    // The key names cluster, resource and namespace.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [key],
  );
  const snap = useCallback(() => (key ? watchCache.snapshot(key) : initialSnapshot), [key]);
  return useSyncExternalStore(subscribe, snap);
}

/** A list fetched with List at once and then every interval; a failure keeps the last items. */
export function usePolledList(cluster: string | null | undefined, gvr: GVR | null | undefined, namespace = '', intervalMs = 15_000): ListSnapshot {
  const [snap, setSnap] = useState<ListSnapshot>(initialSnapshot);
  const key = cluster && gvr ? listKey(cluster, gvr, namespace) : '';
  useEffect(() => {
    setSnap(initialSnapshot);
    if (!key) return;
    let live = true;
    const fetch = () =>
      Kube.list(cluster, gvr, namespace).then(
        (items: KObj[]) => live && setSnap({ items: items ?? [], loading: false }),
        (e: unknown) => live && setSnap((s) => ({ items: s.items, loading: false, error: errorText(e) })),
      );
    void fetch();
    const t = setInterval(fetch, intervalMs);
    return () => {
      live = false;
      clearInterval(t);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, intervalMs]);
  return snap;
}

/** The current time, re-rendering its user every interval. */
export function useNow(intervalMs = 5_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs]);
  return now;
}
