import { describe, expect, it } from 'vitest';
import type { KObj } from '../../lib/k8s/types';
import {
  buildGraph, crossings, drawMap, edgePath, filterGroups, fitZoom, layoutGroup, readConfigPref, statusOf, writeConfigPref,
  type MapGroup, type MapLists,
} from './model';

let uidSeq = 0;
const obj = (name: string, extra: KObj = {}, ns = 'shop'): KObj => ({
  ...extra,
  metadata: { name, namespace: ns, uid: `u-${name}-${++uidSeq}`, ...(extra.metadata ?? {}) },
});
const owned = (o: KObj, owner: KObj, kind: string): KObj => ({
  ...o,
  metadata: { ...o.metadata, ownerReferences: [{ kind, name: owner.metadata.name, uid: owner.metadata.uid, controller: true }] },
});
const runningPod = (name: string, labels: Record<string, string> = {}, spec: KObj = {}) =>
  obj(name, {
    metadata: { labels },
    spec: { containers: [{ name: 'c' }], ...spec },
    status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: true, state: { running: {} } }] },
  });
const failingPod = (name: string, labels: Record<string, string> = {}) =>
  obj(name, {
    metadata: { labels },
    spec: { containers: [{ name: 'c' }] },
    status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: false, state: { waiting: { reason: 'CrashLoopBackOff' } } }] },
  });

/** A Deployment, its ReplicaSet and n pods. */
function app(name: string, n: number, pod = runningPod) {
  const d = obj(name, { spec: { replicas: n }, status: { readyReplicas: n } });
  const rs = owned(obj(`${name}-rs`, { spec: { replicas: n }, status: { replicas: n, readyReplicas: n } }), d, 'Deployment');
  const pods = Array.from({ length: n }, (_, i) => owned(pod(`${name}-${i}`, { app: name }), rs, 'ReplicaSet'));
  return { d, rs, pods };
}

const all = (groups: MapGroup[]) => groups.flatMap((g) => g.nodes);
const ids = (groups: MapGroup[]) => all(groups).map((n) => n.id).sort();

describe('node status', () => {
  it.each([
    ['Deployment', { spec: { replicas: 3 }, status: { readyReplicas: 3 } }, 'ok', '3/3 ready'],
    ['Deployment', { spec: { replicas: 3 }, status: { readyReplicas: 1 } }, 'warn', '1/3 ready'],
    ['Deployment', { spec: { replicas: 2 }, status: {} }, 'bad', '0/2 ready'],
    ['Deployment', { spec: { replicas: 0 } }, 'muted', 'scaled to 0'],
    ['StatefulSet', { spec: {}, status: { readyReplicas: 1 } }, 'ok', '1/1 ready'],
    ['DaemonSet', { status: { numberReady: 2, desiredNumberScheduled: 3 } }, 'warn', '2/3 ready'],
    ['DaemonSet', { status: {} }, 'muted', 'scaled to 0'],
    ['Job', { status: { failed: 2 } }, 'bad', '2 failed'],
    ['Job', { status: { failed: 1, succeeded: 1 } }, 'muted', 'complete'],
    ['Job', { status: { active: 1 } }, 'info', '1 running'],
    ['Job', { status: {} }, 'info', 'pending'],
    ['CronJob', { spec: { schedule: '*/5 * * * *' } }, 'ok', '*/5 * * * *'],
    ['CronJob', { spec: { schedule: 'x', suspend: true } }, 'muted', 'suspended'],
    ['HorizontalPodAutoscaler', { spec: { maxReplicas: 5 }, status: { currentReplicas: 2 } }, 'ok', '2 of 1–5'],
    ['HorizontalPodAutoscaler', { spec: { minReplicas: 2 } }, 'ok', '? of 2–?'],
    ['PersistentVolumeClaim', { status: { phase: 'Bound' }, spec: { resources: { requests: { storage: '1Gi' } } } }, 'ok', 'Bound · 1Gi'],
    ['PersistentVolumeClaim', {}, 'warn', 'Pending'],
    ['PersistentVolumeClaim', { status: { phase: 'Lost' } }, 'bad', 'Lost'],
    ['Service', { spec: {} }, 'ok', 'ClusterIP'],
    ['Ingress', { spec: { rules: [{ host: 'a' }, { host: 'b' }, { host: 'c' }, { host: 'd' }] } }, 'ok', 'a, b +2'],
    ['Ingress', { spec: { rules: [{}] } }, 'ok', 'any host'],
    ['HTTPRoute', { spec: { hostnames: ['x.io'] } }, 'ok', 'x.io'],
    ['HTTPRoute', { status: { parents: [{ conditions: [{ type: 'ResolvedRefs', status: 'False' }] }] } }, 'bad', 'not accepted'],
    ['Gateway', { spec: { listeners: [{ protocol: 'HTTP', port: 80 }, { protocol: 'HTTPS', port: 443 }] } }, 'ok', 'HTTP:80, HTTPS:443'],
    ['Gateway', { spec: { gatewayClassName: 'eg' } }, 'ok', 'eg'],
    ['Gateway', { status: { conditions: [{ type: 'Programmed', status: 'False' }] } }, 'bad', 'not programmed'],
  ])('%s %j → %s %s', (kind, o, tone, status) => {
    expect(statusOf(kind, o)).toEqual({ tone, status });
  });
  it('shows a pod’s reason, readiness and restarts', () => {
    const p = failingPod('p');
    p.status.containerStatuses[0].restartCount = 3;
    expect(statusOf('Pod', p)).toEqual({ tone: 'bad', status: 'CrashLoopBackOff · 0/1 · 3 restarts' });
    expect(statusOf('Pod', runningPod('q')).status).toBe('Running · 1/1');
  });
});

describe('graph', () => {
  it.each([
    [5, ['Deployment/shop/web', 'Pod/shop/web-rs*', 'ReplicaSet/shop/web-rs']],
    [4, ['Deployment/shop/web', 'Pod/shop/web-0', 'Pod/shop/web-1', 'Pod/shop/web-2', 'Pod/shop/web-3', 'ReplicaSet/shop/web-rs']],
  ])('collapses more than 4 pods of one owner (%i pods)', (n, want) => {
    const { d, rs, pods } = app('web', n);
    const groups = buildGraph({ Deployment: [d], ReplicaSet: [rs], Pod: pods }, true);
    expect(groups).toHaveLength(1);
    expect(ids(groups)).toEqual(want);
    if (n === 5) {
      const c = all(groups).find((x) => x.pods)!;
      expect(c).toMatchObject({ name: '5 pods', status: 'all ready', tone: 'ok', pods: ['web-0', 'web-1', 'web-2', 'web-3', 'web-4'] });
      expect(groups[0].edges).toContainEqual({ from: 'ReplicaSet/shop/web-rs', to: 'Pod/shop/web-rs*' });
    }
  });

  it('keeps old revisions out but a standalone ReplicaSet scaled to 0 in', () => {
    const { d, rs } = app('web', 1);
    const old = owned(obj('web-old', { spec: { replicas: 0 }, status: { replicas: 0 } }), d, 'Deployment');
    const lone = obj('lone', { spec: { replicas: 0 }, status: { replicas: 0 } });
    const names = all(buildGraph({ Deployment: [d], ReplicaSet: [rs, old, lone] }, true)).map((n) => n.name).sort();
    expect(names).toEqual(['lone', 'web', 'web-rs']);
  });

  it('shows the 3 newest Jobs of a CronJob', () => {
    const cj = obj('nightly', { spec: { schedule: '0 0 * * *' } });
    const jobs = Array.from({ length: 10 }, (_, i) =>
      owned(obj(`nightly-${i}`, { metadata: { creationTimestamp: `2026-01-${String(i + 1).padStart(2, '0')}T00:00:00Z` }, status: { succeeded: 1 } }), cj, 'CronJob'));
    const groups = buildGraph({ CronJob: [cj], Job: jobs }, true);
    expect(all(groups).filter((n) => n.kind === 'Job').map((n) => n.name).sort()).toEqual(['nightly-7', 'nightly-8', 'nightly-9']);
    expect(groups).toHaveLength(1);
  });

  it('draws a missing backend Service of an Ingress and sorts its group first', () => {
    const { d, rs, pods } = app('aaa', 2);
    const ing = obj('front', { spec: { rules: [{ host: 'x', http: { paths: [{ backend: { service: { name: 'gone' } } }] } }] } });
    const groups = buildGraph({ Deployment: [d], ReplicaSet: [rs], Pod: pods, Ingress: [ing], Service: [] }, true);
    expect(groups[0].title).toBe('front');
    expect(groups[0].worst).toBe('bad');
    expect(groups[0].nodes.find((n) => n.kind === 'Ingress')!.tone).toBe('bad');
    expect(groups[0].nodes.find((n) => n.kind === 'Service')).toMatchObject({ missing: true, tone: 'bad', status: 'missing', name: 'gone' });
    // Without the Services list nothing is invented.
    const unread = buildGraph({ Ingress: [ing] }, true);
    expect(ids(unread)).toEqual(['Ingress/shop/front']);
    expect(unread[0].nodes[0].tone).toBe('ok');
  });

  it('tells Services with no pods, failing pods and ready pods apart', () => {
    const good = app('good', 2);
    const bad = app('bad', 2, failingPod);
    const svc = (name: string, selector?: KObj, type?: string) => obj(name, { spec: { selector, type, externalName: type ? 'db.example' : undefined } });
    const groups = buildGraph({
      Deployment: [good.d, bad.d], ReplicaSet: [good.rs, bad.rs], Pod: [...good.pods, ...bad.pods],
      Service: [svc('s-good', { app: 'good' }), svc('s-bad', { app: 'bad' }), svc('s-none', { app: 'nothing' }), svc('s-ext', undefined, 'ExternalName'), svc('s-plain')],
    }, true);
    const n = (name: string) => all(groups).find((x) => x.name === name)!;
    expect(n('s-good')).toMatchObject({ tone: 'ok', status: 'ClusterIP · 2/2 pods ready' });
    expect(n('s-bad')).toMatchObject({ tone: 'bad', status: 'ClusterIP · 0/2 pods ready' });
    expect(n('s-none')).toMatchObject({ tone: 'warn', status: 'ClusterIP · no pods' });
    expect(n('s-ext')).toMatchObject({ tone: 'muted', status: '→ db.example' });
    expect(n('s-plain')).toMatchObject({ tone: 'ok', status: 'ClusterIP' });
    // The Service joins the top of its pods' owner chain.
    const g = groups.find((x) => x.nodes.some((y) => y.name === 's-good'))!;
    expect(g.edges).toContainEqual({ from: 'Service/shop/s-good', to: 'Deployment/shop/good' });
  });

  it('draws a missing ConfigMap but never a missing Secret, and kube-root-ca.crt joins nothing', () => {
    const podWith = (name: string, volumes: KObj[], env: KObj[] = []) =>
      obj(name, { spec: { containers: [{ name: 'c', env }], volumes }, status: { phase: 'Running' } });
    const projected = { projected: { sources: [{ configMap: { name: 'kube-root-ca.crt' } }] } };
    const a = podWith('a', [projected, { secret: { secretName: 'no-such-secret' } }, { configMap: { name: 'no-such-cm' } }]);
    const b = podWith('b', [projected], [{ name: 'X', valueFrom: { secretKeyRef: { name: 'creds', key: 'k' } } }]);
    const lists: MapLists = { Pod: [a, b], ConfigMap: [obj('kube-root-ca.crt')], Secret: [obj('creds')], PersistentVolumeClaim: [] };
    const groups = buildGraph(lists, true);
    expect(ids(groups)).toEqual(['ConfigMap/shop/no-such-cm', 'Pod/shop/a', 'Pod/shop/b', 'Secret/shop/creds']);
    expect(all(groups).find((n) => n.name === 'no-such-cm')!.missing).toBe(true);
    expect(groups).toHaveLength(2);
    // Off: no config nodes at all.
    expect(ids(buildGraph({ Pod: [a, b] }, false))).toEqual(['Pod/shop/a', 'Pod/shop/b']);
  });

  it('links routes to their gateways and autoscalers to their targets', () => {
    const gw = obj('gw', { spec: { listeners: [{ protocol: 'HTTP', port: 80 }] } });
    const route = obj('r', { spec: { parentRefs: [{ name: 'gw' }, { kind: 'Service', name: 'x' }], rules: [{ backendRefs: [{ name: 'api' }, { name: 'cm', kind: 'ConfigMap' }] }] } });
    const hpa = obj('h', { spec: { scaleTargetRef: { kind: 'Deployment', name: 'absent' } } });
    const groups = buildGraph({ Gateway: [gw], HTTPRoute: [route], Service: [], HorizontalPodAutoscaler: [hpa], Deployment: [] }, true);
    const edges = groups.flatMap((g) => g.edges);
    expect(edges).toContainEqual({ from: 'Gateway/shop/gw', to: 'HTTPRoute/shop/r' });
    expect(edges).toContainEqual({ from: 'HTTPRoute/shop/r', to: 'Service/shop/api' });
    expect(edges).toContainEqual({ from: 'HorizontalPodAutoscaler/shop/h', to: 'Deployment/shop/absent' });
    const hpaNode = all(groups).find((n) => n.kind === 'HorizontalPodAutoscaler')!;
    expect(hpaNode.tone).toBe('ok');
    expect(all(groups).find((n) => n.name === 'r')!.tone).toBe('bad');
  });

  it('sorts groups worst first, then larger, then by title, titled by their workload', () => {
    const big = app('zz', 3);
    const small = app('aa', 1);
    const broken = app('mm', 1, failingPod);
    const groups = buildGraph({
      Deployment: [big.d, small.d, broken.d], ReplicaSet: [big.rs, small.rs, broken.rs], Pod: [...big.pods, ...small.pods, ...broken.pods],
      Service: [obj('svc-zz', { spec: { selector: { app: 'zz' } } })],
    }, true);
    expect(groups.map((g) => g.title)).toEqual(['mm', 'zz', 'aa']);
    expect(groups[1].id).toBe('Deployment/shop/zz');
  });
});

describe('layout', () => {
  it('places nodes by the pitch formulas, each column centred', () => {
    const { d, rs, pods } = app('web', 3);
    const [g] = buildGraph({ Deployment: [d], ReplicaSet: [rs], Pod: pods }, true);
    const l = layoutGroup(g);
    expect(l.height).toBe(3 * 50 + 2 * 12);
    expect(l.width).toBe(3 * 210 + 2 * 64);
    expect(l.pos.get('Deployment/shop/web')).toEqual({ x: 0, y: (174 - 50) / 2 });
    expect(l.pos.get('ReplicaSet/shop/web-rs')).toEqual({ x: 274, y: 62 });
    expect([0, 1, 2].map((i) => l.pos.get(`Pod/shop/web-${i}`))).toEqual([
      { x: 548, y: 0 }, { x: 548, y: 62 }, { x: 548, y: 124 },
    ]);
    expect(edgePath(0, { x: 0, y: 0 }, { x: 274, y: 62 })).toBe('M 224 61 C 256 61, 256 123, 288 123');
  });

  it('reduces crossings with the sweeps', () => {
    // Names put a-b against z-y, so the name order crosses every edge.
    const nodes = ['a', 'b', 'c'].map((n, i) => ({ id: `L${n}`, kind: 'Service', name: n, namespace: '', column: 2, tone: 'ok' as const, status: '', i }))
      .concat(['x', 'y', 'z'].map((n, i) => ({ id: `R${n}`, kind: 'Deployment', name: n, namespace: '', column: 3, tone: 'ok' as const, status: '', i })));
    const g: MapGroup = { id: 'g', title: 'g', worst: 'ok', nodes, edges: [{ from: 'La', to: 'Rz' }, { from: 'Lb', to: 'Ry' }, { from: 'Lc', to: 'Rx' }] };
    expect(crossings(layoutGroup(g, 0))).toBe(3);
    expect(crossings(layoutGroup(g))).toBe(0);
  });
});

describe('filter, cut and zoom', () => {
  const many = (() => {
    // 800 objects: 50 apps of a Deployment, a ReplicaSet and 4 pods, plus 500 lone pods.
    const lists: MapLists = { Deployment: [], ReplicaSet: [], Pod: [] };
    for (let i = 0; i < 50; i++) {
      const a = app(`app${String(i).padStart(3, '0')}`, 4);
      lists.Deployment!.push(a.d);
      lists.ReplicaSet!.push(a.rs);
      lists.Pod!.push(...a.pods);
    }
    for (let i = 0; i < 500; i++) lists.Pod!.push(runningPod(`lone${String(i).padStart(3, '0')}`));
    return lists;
  })();

  it('stops drawing at 700 nodes and counts the groups left out', () => {
    const groups = buildGraph(many, true);
    expect(all(groups)).toHaveLength(800);
    const d = drawMap(groups);
    const drawnNodes = d.groups.reduce((s, g) => s + g.group.nodes.length, 0);
    expect(drawnNodes).toBeLessThanOrEqual(700);
    expect(drawnNodes).toBe(700);
    expect(d.cut).toBe(groups.length - d.groups.length);
    expect(d.cut).toBe(100);
    // One group above the limit is still drawn.
    expect(drawMap(groups.slice(0, 1), 2).groups).toHaveLength(1);
  });

  it('stacks groups by their heights', () => {
    const d = drawMap(buildGraph(many, true).slice(0, 2));
    expect(d.groups[1].top).toBe(d.groups[0].height + 84);
    expect(d.height).toBe(d.groups[1].top + d.groups[1].height + 50);
    expect(d.width).toBe(Math.max(...d.groups.map((g) => g.width)) + 28);
  });

  it('filters by focus, problems and search', () => {
    const web = app('web', 6);
    const bad = app('bad', 1, failingPod);
    const groups = buildGraph({ Deployment: [web.d, bad.d], ReplicaSet: [web.rs, bad.rs], Pod: [...web.pods, ...bad.pods] }, true);
    expect(filterGroups(groups, { problemsOnly: true }).map((g) => g.title)).toEqual(['bad']);
    expect(filterGroups(groups, { search: '  WEB-5 ' }).map((g) => g.title)).toEqual(['web']);
    expect(filterGroups(groups, { focus: { kind: 'Pod', namespace: 'shop', name: 'web-3' } }).map((g) => g.title)).toEqual(['web']);
    expect(filterGroups(groups, { focus: { kind: 'Deployment', namespace: 'shop', name: 'bad' }, problemsOnly: false }).map((g) => g.title)).toEqual(['bad']);
  });

  it.each([
    [1000, 800, 488, 388, 1],
    [500, 400, 952, 388, (500 - 24) / 952],
    [100, 100, 5000, 5000, 0.3],
  ])('fits %ix%i around %ix%i at %f', (cw, ch, dw, dh, want) => {
    expect(fitZoom(cw, ch, dw, dh)).toBeCloseTo(want);
  });

  it('keeps the config preference, on unless "0"', () => {
    const m = new Map<string, string>();
    const s = { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
    expect(readConfigPref(s)).toBe(true);
    writeConfigPref(false, s);
    expect(m.get('map-config')).toBe('0');
    expect(readConfigPref(s)).toBe(false);
    writeConfigPref(true, s);
    expect(readConfigPref(s)).toBe(true);
    expect(readConfigPref({ getItem: () => { throw new Error('denied'); } })).toBe(true);
  });
});
