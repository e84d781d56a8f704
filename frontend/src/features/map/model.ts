// The Map's model: which kinds it reads, the graph of their relations, its groups ("apps"),
// their layout and the cut at the drawing limit. Pure functions; the view draws what they give.
import { defByKind } from '../../lib/k8s/catalog';
import { podStatus } from '../../lib/k8s/status';
import type { GVR, KObj, Tone } from '../../lib/k8s/types';

export const MAX_NODES = 700;
export const COLLAPSE_OVER = 4;
export const JOBS_PER_OWNER = 3;
export const NODE_W = 210;
export const NODE_H = 50;
export const COL_PITCH = 274;
export const ROW_PITCH = 62;
export const GROUP_PAD = 14;
export const GROUP_TITLE = 22;
export const GROUP_GAP = 34;
export const ZOOM_MIN = 0.3;
export const ZOOM_MAX = 2;

const gateway = (resource: string): GVR => ({ group: 'gateway.networking.k8s.io', version: 'v1', resource });

/** The kinds of the map in reading order, with their column (left to right). */
export const mapKinds: { kind: string; column: number; gvr: GVR }[] = [
  ['Gateway', 0], ['Ingress', 1], ['HTTPRoute', 1], ['Service', 2], ['HorizontalPodAutoscaler', 2],
  ['CronJob', 3], ['Deployment', 3], ['StatefulSet', 3], ['DaemonSet', 3], ['ReplicaSet', 4], ['Job', 4],
  ['Pod', 5], ['ConfigMap', 6], ['Secret', 6], ['PersistentVolumeClaim', 6],
].map(([kind, column]) => ({
  kind: kind as string,
  column: column as number,
  gvr: kind === 'Gateway' ? gateway('gateways') : kind === 'HTTPRoute' ? gateway('httproutes') : defByKind(kind as string)!.gvr,
}));

const columnOf = new Map(mapKinds.map((k) => [k.kind, k.column]));
export const configKinds = new Set(['ConfigMap', 'Secret', 'PersistentVolumeClaim']);

/** The kinds whose details have a Map tab. */
export const mapTabKinds = new Set([
  'Gateway', 'HTTPRoute', 'Ingress', 'Service', 'Deployment', 'StatefulSet', 'DaemonSet', 'ReplicaSet', 'Job',
  'CronJob', 'Pod', 'HorizontalPodAutoscaler',
]);

export interface MapNode {
  id: string;
  kind: string;
  name: string;
  namespace: string;
  column: number;
  tone: Tone;
  status: string;
  missing?: boolean;
  pods?: string[];
}

export interface MapEdge {
  from: string;
  to: string;
}

export interface MapGroup {
  id: string;
  title: string;
  nodes: MapNode[];
  edges: MapEdge[];
  worst: Tone;
}

const rankOf: Record<Tone, number> = { bad: 0, warn: 1, info: 2, ok: 3, muted: 4 };
export const toneRank = (t: Tone): number => rankOf[t] ?? 4;
export const worstTone = (tones: Iterable<Tone>): Tone => {
  let w: Tone = 'muted';
  for (const t of tones) if (toneRank(t) < toneRank(w)) w = t;
  return w;
};

const arr = (v: unknown): KObj[] => (Array.isArray(v) ? v : []);
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
export const nodeId = (kind: string, namespace: string, name: string) => `${kind}/${namespace}/${name}`;
const byName = (a: string, b: string) => a.localeCompare(b);

/** Label match of a plain selector: an absent or empty selector matches nothing. */
export function selectorMatches(labels: Record<string, string> | null | undefined, selector: Record<string, string> | null | undefined): boolean {
  if (!selector || typeof selector !== 'object') return false;
  const keys = Object.keys(selector);
  if (keys.length === 0) return false;
  const l = labels ?? {};
  return keys.every((k) => l[k] === selector[k]);
}

function replicaRule(ready: number, wanted: number): { tone: Tone; status: string } {
  if (wanted === 0) return { tone: 'muted', status: 'scaled to 0' };
  const tone: Tone = ready >= wanted ? 'ok' : ready === 0 ? 'bad' : 'warn';
  return { tone, status: `${ready}/${wanted} ready` };
}

function hostList(hosts: string[]): string {
  if (hosts.length === 0) return 'any host';
  const head = hosts.slice(0, 2).join(', ');
  return hosts.length > 2 ? `${head} +${hosts.length - 2}` : head;
}

/** Tone and short status of an object of the map's kinds. */
export function statusOf(kind: string, o: KObj): { tone: Tone; status: string } {
  const spec = o?.spec ?? {};
  const st = o?.status ?? {};
  switch (kind) {
    case 'Pod': {
      const p = podStatus(o);
      return { tone: p.tone, status: `${p.reason} · ${p.ready}/${p.total}${p.restarts > 0 ? ` · ${p.restarts} restarts` : ''}` };
    }
    case 'Deployment':
    case 'StatefulSet':
    case 'ReplicaSet':
      return replicaRule(num(st.readyReplicas) ?? 0, num(spec.replicas) ?? 1);
    case 'DaemonSet':
      return replicaRule(num(st.numberReady) ?? 0, num(st.desiredNumberScheduled) ?? 0);
    case 'Job': {
      const failed = num(st.failed) ?? 0;
      const succeeded = num(st.succeeded) ?? 0;
      const active = num(st.active) ?? 0;
      if (failed > 0 && succeeded === 0) return { tone: 'bad', status: `${failed} failed` };
      if (active > 0) return { tone: 'info', status: `${active} running` };
      if (succeeded > 0) return { tone: 'muted', status: 'complete' };
      return { tone: 'info', status: 'pending' };
    }
    case 'CronJob':
      return spec.suspend ? { tone: 'muted', status: 'suspended' } : { tone: 'ok', status: String(spec.schedule ?? '') };
    case 'HorizontalPodAutoscaler': {
      const cur = num(st.currentReplicas);
      const max = num(spec.maxReplicas);
      return { tone: 'ok', status: `${cur ?? '?'} of ${num(spec.minReplicas) ?? 1}–${max ?? '?'}` };
    }
    case 'PersistentVolumeClaim': {
      const phase = String(st.phase || 'Pending');
      const storage = spec.resources?.requests?.storage;
      return {
        tone: phase === 'Bound' ? 'ok' : phase === 'Lost' ? 'bad' : 'warn',
        status: storage ? `${phase} · ${storage}` : phase,
      };
    }
    case 'Service':
      return { tone: 'ok', status: String(spec.type || 'ClusterIP') };
    case 'Ingress':
      return { tone: 'ok', status: hostList(arr(spec.rules).map((r) => r?.host).filter((h): h is string => typeof h === 'string' && h !== '')) };
    case 'HTTPRoute': {
      const rejected = arr(st.parents).some((p) =>
        arr(p?.conditions).some((c) => (c?.type === 'Accepted' || c?.type === 'ResolvedRefs') && c?.status === 'False'));
      if (rejected) return { tone: 'bad', status: 'not accepted' };
      return { tone: 'ok', status: hostList((Array.isArray(spec.hostnames) ? spec.hostnames : []).filter((h: unknown): h is string => typeof h === 'string')) };
    }
    case 'Gateway': {
      if (arr(st.conditions).some((c) => c?.type === 'Programmed' && c?.status === 'False')) return { tone: 'bad', status: 'not programmed' };
      const ls = arr(spec.listeners);
      if (ls.length === 0) return { tone: 'ok', status: String(spec.gatewayClassName ?? '') };
      return { tone: 'ok', status: ls.slice(0, 3).map((l) => `${l?.protocol}:${l?.port}`).join(', ') };
    }
    default:
      return { tone: 'ok', status: '' };
  }
}

/** The owner of an object: its controlling owner reference, else its first one. */
export function ownerOf(o: KObj): KObj | undefined {
  const refs = arr(o?.metadata?.ownerReferences);
  return refs.find((r) => r?.controller) ?? refs[0];
}

/** The lists read per kind; a kind absent from the map is not loaded (skipped or failed). */
export type MapLists = Partial<Record<string, KObj[]>>;

/** Builds the map's groups from the lists, sorted with the unhealthiest first. */
export function buildGraph(lists: MapLists, config: boolean): MapGroup[] {
  const nodes = new Map<string, MapNode>();
  const objOf = new Map<string, KObj>();
  const byUid = new Map<string, string>();
  const edges: MapEdge[] = [];
  const edgeSet = new Set<string>();
  const loaded = (kind: string) => lists[kind] !== undefined;
  const items = (kind: string) => lists[kind] ?? [];

  const addObj = (kind: string, o: KObj): MapNode => {
    const md = o?.metadata ?? {};
    const ns = String(md.namespace ?? '');
    const name = String(md.name ?? '');
    const id = nodeId(kind, ns, name);
    const { tone, status } = statusOf(kind, o);
    const n: MapNode = { id, kind, name, namespace: ns, column: columnOf.get(kind) ?? 6, tone, status };
    nodes.set(id, n);
    objOf.set(id, o);
    if (md.uid) byUid.set(String(md.uid), id);
    return n;
  };
  const addMissing = (kind: string, ns: string, name: string): MapNode => {
    const id = nodeId(kind, ns, name);
    const n: MapNode = { id, kind, name, namespace: ns, column: columnOf.get(kind) ?? 6, tone: 'bad', status: 'missing', missing: true };
    nodes.set(id, n);
    return n;
  };
  const edge = (from: string, to: string) => {
    if (from === to) return;
    const k = `${from}\n${to}`;
    if (edgeSet.has(k)) return;
    edgeSet.add(k);
    edges.push({ from, to });
  };
  const ownerNode = (o: KObj): string | undefined => {
    const uid = ownerOf(o)?.uid;
    return uid ? byUid.get(String(uid)) : undefined;
  };

  // 1. Objects that always get a node.
  for (const kind of ['Gateway', 'HTTPRoute', 'Ingress', 'Service', 'HorizontalPodAutoscaler', 'CronJob', 'Deployment', 'StatefulSet', 'DaemonSet']) {
    for (const o of items(kind)) addObj(kind, o);
  }
  // 2. ReplicaSets but the old revisions of a workload.
  for (const rs of items('ReplicaSet')) {
    const oldRevision = ownerOf(rs) && (num(rs?.spec?.replicas) ?? 1) === 0 && (num(rs?.status?.replicas) ?? 0) === 0;
    if (!oldRevision) addObj('ReplicaSet', rs);
  }
  // 3. Jobs: the newest few of each owner.
  const jobsByOwner = new Map<string, KObj[]>();
  for (const j of items('Job')) {
    const uid = ownerOf(j)?.uid;
    if (!uid) {
      addObj('Job', j);
      continue;
    }
    const g = jobsByOwner.get(String(uid)) ?? [];
    g.push(j);
    jobsByOwner.set(String(uid), g);
  }
  const created = (o: KObj) => Date.parse(o?.metadata?.creationTimestamp ?? '') || 0;
  for (const g of jobsByOwner.values()) {
    g.sort((a, b) => created(b) - created(a));
    for (const j of g.slice(0, JOBS_PER_OWNER)) addObj('Job', j);
  }
  // 4. Pods: many of one owner become one node.
  const podNode = new Map<KObj, string>();
  const podsByOwner = new Map<string, KObj[]>();
  const lonePods: KObj[] = [];
  for (const p of items('Pod')) {
    const owner = ownerNode(p);
    if (!owner) {
      lonePods.push(p);
      continue;
    }
    const g = podsByOwner.get(owner) ?? [];
    g.push(p);
    podsByOwner.set(owner, g);
  }
  for (const [owner, pods] of podsByOwner) {
    if (pods.length > COLLAPSE_OVER) {
      const o = nodes.get(owner)!;
      const tones = pods.map((p) => podStatus(p).tone);
      const notReady = tones.filter((t) => t === 'bad' || t === 'warn').length;
      const id = `Pod/${o.namespace}/${o.name}*`;
      nodes.set(id, {
        id, kind: 'Pod', name: `${pods.length} pods`, namespace: o.namespace, column: columnOf.get('Pod')!,
        tone: worstTone(tones), status: notReady ? `${notReady} not ready` : 'all ready',
        pods: pods.map((p) => String(p?.metadata?.name ?? '')).sort(byName),
      });
      edge(owner, id);
      for (const p of pods) podNode.set(p, id);
    } else {
      for (const p of pods) {
        podNode.set(p, addObj('Pod', p).id);
        edge(owner, nodeId('Pod', String(p?.metadata?.namespace ?? ''), String(p?.metadata?.name ?? '')));
      }
    }
  }
  for (const p of lonePods) podNode.set(p, addObj('Pod', p).id);

  // 5. Owner edges of the other nodes (Deployment → ReplicaSet, CronJob → Job).
  for (const [id, o] of objOf) {
    const n = nodes.get(id)!;
    if (n.kind === 'Pod') continue;
    const owner = ownerNode(o);
    if (owner) edge(owner, id);
  }

  // A missing node is drawn only when its kind was read and found lacking.
  const target = (kind: string, ns: string, name: string, onMissing: () => void): string | undefined => {
    const id = nodeId(kind, ns, name);
    if (nodes.has(id)) return id;
    if (!loaded(kind)) return undefined;
    addMissing(kind, ns, name);
    onMissing();
    return id;
  };

  // 6. Services and the pods they select.
  const podsByNs = new Map<string, KObj[]>();
  for (const p of items('Pod')) {
    const ns = String(p?.metadata?.namespace ?? '');
    const g = podsByNs.get(ns) ?? [];
    g.push(p);
    podsByNs.set(ns, g);
  }
  const chainTop = (p: KObj): string | undefined => {
    let at = ownerNode(p);
    if (!at) return undefined;
    for (let step = 0; step < 4; step++) {
      const o = objOf.get(at);
      const up = o ? ownerNode(o) : undefined;
      if (!up) break;
      at = up;
    }
    return at;
  };
  for (const s of items('Service')) {
    const md = s?.metadata ?? {};
    const n = nodes.get(nodeId('Service', String(md.namespace ?? ''), String(md.name ?? '')))!;
    if (s?.spec?.type === 'ExternalName') {
      n.tone = 'muted';
      n.status = `→ ${s?.spec?.externalName ?? ''}`;
      continue;
    }
    const sel = s?.spec?.selector;
    if (!sel || typeof sel !== 'object' || Object.keys(sel).length === 0) continue;
    const matching = (podsByNs.get(n.namespace) ?? []).filter((p) => selectorMatches(p?.metadata?.labels, sel));
    if (matching.length === 0) {
      n.tone = 'warn';
      n.status += ' · no pods';
      continue;
    }
    const ready = matching.filter((p) => podStatus(p).tone === 'ok').length;
    n.status += ` · ${ready}/${matching.length} pods ready`;
    if (ready === 0) n.tone = 'bad';
    for (const p of matching) {
      const to = chainTop(p) ?? podNode.get(p);
      if (to) edge(n.id, to);
    }
  }

  // 7. Ingresses and their backend Services.
  for (const ing of items('Ingress')) {
    const md = ing?.metadata ?? {};
    const ns = String(md.namespace ?? '');
    const n = nodes.get(nodeId('Ingress', ns, String(md.name ?? '')))!;
    const names: string[] = [];
    const backend = (b: KObj | undefined) => {
      const name = b?.service?.name ?? b?.serviceName;
      if (typeof name === 'string' && name) names.push(name);
    };
    backend(ing?.spec?.defaultBackend ?? ing?.spec?.backend);
    for (const r of arr(ing?.spec?.rules)) for (const p of arr(r?.http?.paths)) backend(p?.backend);
    for (const name of names) {
      const to = target('Service', ns, name, () => (n.tone = 'bad'));
      if (to) edge(n.id, to);
    }
  }

  // 8. HTTPRoutes: from their Gateways, to their Services.
  for (const r of items('HTTPRoute')) {
    const md = r?.metadata ?? {};
    const ns = String(md.namespace ?? '');
    const n = nodes.get(nodeId('HTTPRoute', ns, String(md.name ?? '')))!;
    for (const p of arr(r?.spec?.parentRefs)) {
      if ((p?.kind ?? 'Gateway') !== 'Gateway' || !p?.name) continue;
      const gw = nodeId('Gateway', String(p.namespace ?? ns), String(p.name));
      if (nodes.has(gw)) edge(gw, n.id);
    }
    for (const rule of arr(r?.spec?.rules)) {
      for (const b of arr(rule?.backendRefs)) {
        if ((b?.kind ?? 'Service') !== 'Service' || (b?.group ?? '') !== '' || !b?.name) continue;
        const to = target('Service', String(b.namespace ?? ns), String(b.name), () => (n.tone = 'bad'));
        if (to) edge(n.id, to);
      }
    }
  }

  // 9. Autoscalers and what they scale.
  for (const h of items('HorizontalPodAutoscaler')) {
    const md = h?.metadata ?? {};
    const ns = String(md.namespace ?? '');
    const ref = h?.spec?.scaleTargetRef ?? {};
    if (!columnOf.has(ref.kind) || !ref.name) continue;
    const to = target(String(ref.kind), ns, String(ref.name), () => {});
    if (to) edge(nodeId('HorizontalPodAutoscaler', ns, String(md.name ?? '')), to);
  }

  // 10. What the pods use.
  if (config) {
    const exists = new Map<string, Map<string, KObj>>();
    for (const kind of configKinds) {
      const m = new Map<string, KObj>();
      for (const o of items(kind)) m.set(nodeId(kind, String(o?.metadata?.namespace ?? ''), String(o?.metadata?.name ?? '')), o);
      exists.set(kind, m);
    }
    for (const [p, from] of podNode) {
      const ns = String(p?.metadata?.namespace ?? '');
      for (const [kind, name] of podRefs(p)) {
        const id = nodeId(kind, ns, name);
        if (!nodes.has(id)) {
          const o = exists.get(kind)?.get(id);
          if (o) addObj(kind, o);
          else if (loaded(kind) && kind !== 'Secret') addMissing(kind, ns, name);
          else continue;
        }
        edge(from, id);
      }
    }
  }

  return groupNodes(nodes, edges);
}

/** The config maps, secrets and claims a pod refers to, each once, in spec order. */
export function podRefs(p: KObj): [string, string][] {
  const out: [string, string][] = [];
  const seen = new Set<string>();
  const add = (kind: string, name: unknown) => {
    if (typeof name !== 'string' || !name || name === 'kube-root-ca.crt') return;
    const k = `${kind}/${name}`;
    if (seen.has(k)) return;
    seen.add(k);
    out.push([kind, name]);
  };
  const spec = p?.spec ?? {};
  for (const v of arr(spec.volumes)) {
    add('ConfigMap', v?.configMap?.name);
    add('Secret', v?.secret?.secretName);
    add('PersistentVolumeClaim', v?.persistentVolumeClaim?.claimName);
    for (const s of arr(v?.projected?.sources)) {
      add('ConfigMap', s?.configMap?.name);
      add('Secret', s?.secret?.name);
    }
  }
  for (const c of [...arr(spec.initContainers), ...arr(spec.containers)]) {
    for (const e of arr(c?.envFrom)) {
      add('ConfigMap', e?.configMapRef?.name);
      add('Secret', e?.secretRef?.name);
    }
    for (const e of arr(c?.env)) {
      add('ConfigMap', e?.valueFrom?.configMapKeyRef?.name);
      add('Secret', e?.valueFrom?.secretKeyRef?.name);
    }
  }
  for (const s of arr(spec.imagePullSecrets)) add('Secret', s?.name);
  return out;
}

function groupNodes(nodes: Map<string, MapNode>, edges: MapEdge[]): MapGroup[] {
  const parent = new Map<string, string>();
  for (const id of nodes.keys()) parent.set(id, id);
  const find = (x: string): string => {
    let r = x;
    while (parent.get(r) !== r) r = parent.get(r)!;
    let c = x;
    while (parent.get(c) !== r) {
      const next = parent.get(c)!;
      parent.set(c, r);
      c = next;
    }
    return r;
  };
  const kept = edges.filter((e) => nodes.has(e.from) && nodes.has(e.to));
  for (const e of kept) {
    const a = find(e.from);
    const b = find(e.to);
    if (a !== b) parent.set(a, b);
  }
  const members = new Map<string, MapNode[]>();
  for (const n of nodes.values()) {
    const r = find(n.id);
    const g = members.get(r) ?? [];
    g.push(n);
    members.set(r, g);
  }
  const edgesOf = new Map<string, MapEdge[]>();
  for (const e of kept) {
    const r = find(e.from);
    const g = edgesOf.get(r) ?? [];
    g.push(e);
    edgesOf.set(r, g);
  }
  const groups: MapGroup[] = [];
  for (const [r, ns] of members) {
    const title = [...ns].sort((a, b) => {
      const wa = a.column === 3 ? 0 : 1;
      const wb = b.column === 3 ? 0 : 1;
      return wa - wb || a.column - b.column || byName(a.name, b.name);
    })[0];
    groups.push({ id: title.id, title: title.name, nodes: ns, edges: edgesOf.get(r) ?? [], worst: worstTone(ns.map((n) => n.tone)) });
  }
  groups.sort((a, b) => toneRank(a.worst) - toneRank(b.worst) || b.nodes.length - a.nodes.length || byName(a.title, b.title));
  return groups;
}

// ---- layout -------------------------------------------------------------------------------

export interface GroupLayout {
  group: MapGroup;
  /** Node id → position inside the group's drawing. */
  pos: Map<string, { x: number; y: number }>;
  /** Node ids per present column, top to bottom. */
  columns: string[][];
  width: number;
  height: number;
}

const SWEEP_PASSES = 4;

/** Orders each column to reduce crossings, then places the nodes. */
export function layoutGroup(group: MapGroup, passes = SWEEP_PASSES): GroupLayout {
  const colIds = [...new Set(group.nodes.map((n) => n.column))].sort((a, b) => a - b);
  const nameOf = new Map(group.nodes.map((n) => [n.id, n.name]));
  const columns = colIds.map((c) =>
    group.nodes.filter((n) => n.column === c).sort((a, b) => byName(a.name, b.name)).map((n) => n.id));
  const order = new Map<string, number>();
  const place = (col: string[]) => col.forEach((id, i) => order.set(id, col.length > 1 ? i / (col.length - 1) : 0));
  columns.forEach(place);
  const neighbours = new Map<string, string[]>();
  for (const e of group.edges) {
    (neighbours.get(e.from) ?? neighbours.set(e.from, []).get(e.from)!).push(e.to);
    (neighbours.get(e.to) ?? neighbours.set(e.to, []).get(e.to)!).push(e.from);
  }
  const resort = (ci: number) => {
    const key = new Map<string, number>();
    for (const id of columns[ci]) {
      const ns = neighbours.get(id) ?? [];
      key.set(id, ns.length ? ns.reduce((s, x) => s + order.get(x)!, 0) / ns.length : order.get(id)!);
    }
    columns[ci].sort((a, b) => key.get(a)! - key.get(b)! || byName(nameOf.get(a)!, nameOf.get(b)!));
    place(columns[ci]);
  };
  for (let pass = 0; pass < passes; pass++) {
    for (let ci = 1; ci < columns.length; ci++) resort(ci);
    for (let ci = columns.length - 2; ci >= 0; ci--) resort(ci);
  }
  const tallest = Math.max(...columns.map((c) => c.length));
  const height = tallest * NODE_H + (tallest - 1) * (ROW_PITCH - NODE_H);
  const pos = new Map<string, { x: number; y: number }>();
  columns.forEach((col, ci) => {
    const colHeight = col.length * NODE_H + (col.length - 1) * (ROW_PITCH - NODE_H);
    col.forEach((id, k) => pos.set(id, { x: ci * COL_PITCH, y: (height - colHeight) / 2 + k * ROW_PITCH }));
  });
  const width = columns.length * NODE_W + (columns.length - 1) * (COL_PITCH - NODE_W);
  return { group, pos, columns, width, height };
}

/** Edge crossings between neighbouring columns of a laid-out group. */
export function crossings(l: GroupLayout): number {
  const colOf = new Map<string, number>();
  l.columns.forEach((c, i) => c.forEach((id) => colOf.set(id, i)));
  const segs: { c: number; y0: number; y1: number }[] = [];
  for (const e of l.group.edges) {
    let [a, b] = [e.from, e.to];
    if (colOf.get(a)! > colOf.get(b)!) [a, b] = [b, a];
    if (colOf.get(b)! - colOf.get(a)! !== 1) continue;
    segs.push({ c: colOf.get(a)!, y0: l.pos.get(a)!.y, y1: l.pos.get(b)!.y });
  }
  let n = 0;
  for (let i = 0; i < segs.length; i++) {
    for (let j = i + 1; j < segs.length; j++) {
      const a = segs[i];
      const b = segs[j];
      if (a.c === b.c && (a.y0 - b.y0) * (a.y1 - b.y1) < 0) n++;
    }
  }
  return n;
}

// ---- filtering, cutting, drawing ------------------------------------------------------------

export interface MapFocus {
  kind: string;
  namespace: string;
  name: string;
}

export interface MapFilter {
  focus?: MapFocus | null;
  problemsOnly?: boolean;
  search?: string;
}

export function focusMatch(n: MapNode, focus: MapFocus): boolean {
  if (n.id === nodeId(focus.kind, focus.namespace, focus.name)) return true;
  return focus.kind === 'Pod' && n.namespace === focus.namespace && !!n.pods?.includes(focus.name);
}

export function filterGroups(groups: MapGroup[], f: MapFilter): MapGroup[] {
  if (f.focus) {
    const focus = f.focus;
    return groups.filter((g) => g.nodes.some((n) => focusMatch(n, focus)));
  }
  let out = groups;
  if (f.problemsOnly) out = out.filter((g) => g.worst === 'bad' || g.worst === 'warn');
  const q = (f.search ?? '').trim().toLowerCase();
  if (q) {
    out = out.filter((g) =>
      g.nodes.some((n) => n.name.toLowerCase().includes(q) || !!n.pods?.some((p) => p.toLowerCase().includes(q))));
  }
  return out;
}

export interface Drawing {
  groups: (GroupLayout & { top: number })[];
  cut: number;
  width: number;
  height: number;
}

/** Lays out the groups in order until the node limit, and stacks them. */
export function drawMap(groups: MapGroup[], limit = MAX_NODES): Drawing {
  const drawn: (GroupLayout & { top: number })[] = [];
  let count = 0;
  let top = 0;
  let i = 0;
  for (; i < groups.length; i++) {
    const g = groups[i];
    if (drawn.length > 0 && count + g.nodes.length > limit) break;
    const l = layoutGroup(g);
    drawn.push({ ...l, top });
    count += g.nodes.length;
    top += l.height + 2 * GROUP_PAD + GROUP_TITLE + GROUP_GAP;
  }
  const last = drawn[drawn.length - 1];
  return {
    groups: drawn,
    cut: groups.length - i,
    width: drawn.length ? Math.max(...drawn.map((d) => d.width)) + 2 * GROUP_PAD : 0,
    height: last ? last.top + last.height + 2 * GROUP_PAD + GROUP_TITLE : 0,
  };
}

/** Where a node's box sits on the canvas. */
export function nodeBox(top: number, p: { x: number; y: number }): { left: number; top: number } {
  return { left: GROUP_PAD + p.x, top: top + GROUP_PAD + GROUP_TITLE + p.y };
}

/** A cubic curve from the middle of the source's right side to the middle of the target's left. */
export function edgePath(top: number, a: { x: number; y: number }, b: { x: number; y: number }): string {
  const x0 = GROUP_PAD + a.x + NODE_W;
  const y0 = top + GROUP_PAD + GROUP_TITLE + a.y + NODE_H / 2;
  const x1 = GROUP_PAD + b.x;
  const y1 = top + GROUP_PAD + GROUP_TITLE + b.y + NODE_H / 2;
  const mx = (x0 + x1) / 2;
  return `M ${x0} ${y0} C ${mx} ${y0}, ${mx} ${y1}, ${x1} ${y1}`;
}

export const clampZoom = (z: number, lo = ZOOM_MIN, hi = ZOOM_MAX) => Math.min(hi, Math.max(lo, z));

/** The zoom that fits the drawing into the canvas, never above 1. */
export function fitZoom(canvasW: number, canvasH: number, drawW: number, drawH: number): number {
  if (drawW <= 0 || drawH <= 0) return 1;
  return clampZoom(Math.min((canvasW - 24) / drawW, (canvasH - 24) / drawH), ZOOM_MIN, 1);
}

export const shortKind = (kind: string): string =>
  kind === 'HorizontalPodAutoscaler' ? 'HPA' : kind === 'PersistentVolumeClaim' ? 'PVC' : kind === 'HTTPRoute' ? 'Route' : kind;

const PREF_KEY = 'map-config';

export function readConfigPref(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): boolean {
  try {
    return storage?.getItem(PREF_KEY) !== '0';
  } catch {
    return true;
  }
}

export function writeConfigPref(on: boolean, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(PREF_KEY, on ? '1' : '0');
  } catch {
    // Not kept: the map still follows the toggle for this page.
  }
}
