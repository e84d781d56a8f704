// The page's list cache behind the page's own bridge runtime, fed through a scripted port with
// the messages the back end would send: one SYNC batch, then a steady stream of updates.
import { createRuntime, type Port, type Stream } from '../../../frontend/src/lib/bridge';
import { catalog } from '../../../frontend/src/lib/k8s/catalog';
import { RowSorter, type Sort } from '../../../frontend/src/lib/k8s/table';
import type { KObj } from '../../../frontend/src/lib/k8s/types';
import { listKey, WatchCache, type WatchEvent } from '../../../frontend/src/lib/k8s/watchCache';

declare global {
  interface Window {
    bench: (pods: number, rate: number, seconds: number) => Promise<Record<string, number | Record<string, number>>>;
  }
}

let deliver: (batch: string) => void = () => {};
let watchCall = 0;
let watchChannel = 0;
const port: Port = {
  post(text) {
    const m = JSON.parse(text);
    if (m.t === 'call' && m.method === 'Kube.Watch') {
      watchCall = m.id;
      watchChannel = m.args[3].$channel;
    }
  },
  listen(fn) {
    deliver = fn;
  },
};
const rt = createRuntime(port);
let handlerAt = 0;
const cache = new WatchCache({
  open: (h) => rt.channel<WatchEvent>((ev) => {
    if (ev.type === 'SYNC' && !handlerAt) handlerAt = performance.now();
    h(ev);
  }),
  watch: (c, g, ns, s) => rt.call('Kube.Watch', [c, g, ns, s as Stream]),
  errorText: String,
});

function pod(i: number, rv: number): string {
  const name = `app-${i % 300}-7d9f8c6b5-${(i * 7919).toString(36).padStart(5, '0')}`;
  const env = Array.from({ length: 12 }, (_, k) => `{"name":"SETTING_${k}","value":"value-${k}-${i}"}`).join(',');
  return `{"apiVersion":"v1","kind":"Pod","metadata":{"name":"${name}","namespace":"ns-${i % 40}","uid":"0000-${i}","resourceVersion":"${rv}",` +
    `"creationTimestamp":"2026-01-10T10:00:00Z","labels":{"app":"app-${i % 300}","pod-template-hash":"7d9f8c6b5","tier":"backend","team":"t${i % 12}"},` +
    `"annotations":{"kubectl.kubernetes.io/restartedAt":"2026-01-10T09:00:00Z","prometheus.io/scrape":"true","prometheus.io/port":"9090"},` +
    `"ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"app-${i % 300}-7d9f8c6b5","uid":"rs-${i % 300}","controller":true,"blockOwnerDeletion":true}]},` +
    `"spec":{"nodeName":"node-${i % 200}","serviceAccountName":"default","restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst",` +
    `"containers":[{"name":"app","image":"registry.example.com/team/app-${i % 300}:1.${i % 50}.0","ports":[{"containerPort":8080,"protocol":"TCP"}],` +
    `"env":[${env}],"resources":{"requests":{"cpu":"100m","memory":"128Mi"},"limits":{"cpu":"500m","memory":"512Mi"}},` +
    `"readinessProbe":{"httpGet":{"path":"/ready","port":8080},"periodSeconds":10},"livenessProbe":{"httpGet":{"path":"/live","port":8080},"periodSeconds":10},` +
    `"volumeMounts":[{"name":"kube-api-access","mountPath":"/var/run/secrets/kubernetes.io/serviceaccount","readOnly":true}]}],` +
    `"volumes":[{"name":"kube-api-access","projected":{"sources":[{"serviceAccountToken":{"expirationSeconds":3607,"path":"token"}}]}}],` +
    `"tolerations":[{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}]},` +
    `"status":{"phase":"Running","hostIP":"10.0.${i % 200}.1","podIP":"10.1.${(i >> 8) & 255}.${i & 255}","startTime":"2026-01-10T10:00:05Z","qosClass":"Burstable",` +
    `"conditions":[{"type":"Initialized","status":"True"},{"type":"Ready","status":"True"},{"type":"ContainersReady","status":"True"},{"type":"PodScheduled","status":"True"}],` +
    `"containerStatuses":[{"name":"app","ready":true,"started":true,"restartCount":${rv % 3},"image":"registry.example.com/team/app-${i % 300}:1.${i % 50}.0",` +
    `"imageID":"registry.example.com/team/app@sha256:${'a'.repeat(64)}","containerID":"containerd://${'b'.repeat(64)}","state":{"running":{"startedAt":"2026-01-10T10:00:07Z"}}}]}}`;
}

window.bench = async (pods, rate, seconds) => {
  const key = listKey('c1', { group: '', version: 'v1', resource: 'pods' }, '');
  let snapshots = 0;
  let firstAt = 0;
  // The list's table keeps its sorted rows from every snapshot, as the page does.
  const columns = catalog.find((d) => d.key === 'pods')!.columns;
  const sorter = new RowSorter();
  let sort: Sort = { column: 'name', desc: false };
  let sorterMs = 0;
  let rows: KObj[] = [];
  cache.subscribe(key, 'c1', { group: '', version: 'v1', resource: 'pods' }, '', () => {
    snapshots++;
    const s = cache.snapshot(key);
    if (!firstAt && s.items.length) firstAt = performance.now();
    const t = performance.now();
    rows = sorter.update(s.items, columns, sort);
    sorterMs = Math.max(sorterMs, performance.now() - t);
  });
  await new Promise((r) => setTimeout(r, 50));
  const items: string[] = [];
  for (let i = 0; i < pods; i++) items.push(pod(i, 1000 + i));
  const sync = `[{"t":"chan","ch":${watchChannel},"v":{"type":"SYNC","items":[${items.join(',')}]}}]`;
  items.length = 0;
  await new Promise((r) => setTimeout(r, 200));

  const longs: { start: number; duration: number }[] = [];
  new PerformanceObserver((l) => l.getEntries().forEach((e) => longs.push({ start: e.startTime, duration: e.duration }))).observe({ type: 'longtask', buffered: false });

  // A first, cold parse of the same text: the JIT and the heap have not seen objects like these.
  const p0 = performance.now();
  JSON.parse(sync);
  const parseOnly = performance.now() - p0;
  await new Promise((r) => setTimeout(r, 300));
  const arrived = performance.now();
  deliver(sync);
  while (!firstAt) await new Promise((r) => setTimeout(r, 5));
  const firstSnapshot = firstAt - arrived;
  await new Promise((r) => setTimeout(r, 300));

  const streamStart = performance.now();
  let sent = 0;
  let rv = 1_000_000;
  const perTick = Math.max(1, Math.round(rate / 100));
  await new Promise<void>((done) => {
    const t = setInterval(() => {
      const evs: string[] = [];
      for (let k = 0; k < perTick; k++) {
        const i = (sent * 7919) % pods;
        const type = sent % 50 === 0 ? 'DELETED' : 'MODIFIED';
        evs.push(`{"t":"chan","ch":${watchChannel},"v":{"type":"${type}","object":${pod(i, rv++)}}}`);
        sent++;
      }
      deliver(`[${evs.join(',')}]`);
      if (performance.now() - streamStart >= seconds * 1000) {
        clearInterval(t);
        done();
      }
    }, 10);
  });
  await new Promise((r) => setTimeout(r, 200));
  const streamEnd = performance.now();
  // Sorting all rows by another column and back: the first time (keys not yet read) and the best of 3.
  const sorts: Record<string, number> = {};
  const all = cache.snapshot(key).items;
  for (const column of ['node', 'age', 'restarts', 'status']) {
    let best = Infinity;
    for (let r = 0; r < 4; r++) {
      const t = performance.now();
      sort = { column, desc: false };
      rows = sorter.update(all, columns, sort);
      const ms = performance.now() - t;
      if (r === 0) sorts[`${column} (first)`] = ms;
      else best = Math.min(best, ms);
      sort = { column: 'name', desc: false };
      rows = sorter.update(all, columns, sort);
      await new Promise((res) => setTimeout(res, 20));
    }
    sorts[column] = best;
  }
  if (rows.length !== all.length) throw new Error('the sorted rows lost some');
  const during = longs.filter((l) => l.start >= streamStart && l.start < streamEnd);
  const syncTasks = longs.filter((l) => l.start >= arrived - 1 && l.start < streamStart);
  return {
    syncMB: sync.length / 1e6,
    parseOnlyMs: parseOnly,
    bridgeMs: handlerAt - arrived,
    applyMs: firstAt - handlerAt - 60,
    firstSnapshotMs: firstSnapshot,
    longestSyncTaskMs: Math.max(0, ...syncTasks.map((l) => l.duration)),
    eventsSent: sent,
    streamSeconds: (streamEnd - streamStart) / 1000,
    longTasksWhileStreaming: during.length,
    longestTaskWhileStreamingMs: Math.max(0, ...during.map((l) => l.duration)),
    snapshots,
    longestSorterUpdateMs: sorterMs,
    sorts,
    items: cache.snapshot(key).items.length,
    watchCall,
  };
};
