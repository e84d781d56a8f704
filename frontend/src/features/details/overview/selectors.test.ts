import { describe, expect, it } from 'vitest';
import {
  conditionTone, configMapEntries, containerState, eventsOf, forwardTarget, hpaMetrics, ingressLink, ingressRules, podRequests,
  secretText, selectorMatches, utf8Size, workloadPods, workloadSelector,
} from './selectors';

const running = (name: string, labels: Record<string, string>, ports: unknown[] = [], extra: object = {}) => ({
  metadata: { name, labels, uid: `u-${name}`, ...extra },
  spec: { containers: [{ name: 'c', ports }] },
  status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: true, state: { running: {} } }] },
});

describe('selectors', () => {
  it('workloadSelector reads matchLabels, never expressions, and plain maps', () => {
    expect(workloadSelector({ spec: { selector: { matchLabels: { a: '1' } } } })).toEqual({ a: '1' });
    expect(workloadSelector({ spec: { selector: { matchExpressions: [] } } })).toBeUndefined();
    expect(workloadSelector({ spec: { selector: { app: 'x' } } })).toEqual({ app: 'x' });
    expect(workloadSelector({ spec: {} })).toBeUndefined();
  });

  it.each([
    [{ a: '1', b: '2' }, { a: '1' }, true],
    [{ a: '1' }, { a: '1', b: '2' }, false],
    [{ a: '1' }, {}, false],
    [{ a: '1' }, undefined, false],
    [undefined, { a: '1' }, false],
    [{ toString: 'x' }, { constructor: 'y' }, false],
  ])('labels %j match %j: %s', (labels, sel, want) => {
    expect(selectorMatches(labels as Record<string, string>, sel as Record<string, string>)).toBe(want);
  });

  it('a ReplicaSet keeps only the pods it owns', () => {
    const rs = { metadata: { uid: 'rs1' }, spec: { selector: { matchLabels: { app: 'w' } } } };
    const pods = [running('a', { app: 'w' }, [], { ownerReferences: [{ uid: 'rs1' }] }), running('b', { app: 'w' })];
    expect(workloadPods('ReplicaSet', rs, pods).map((p) => p.metadata.name)).toEqual(['a']);
    expect(workloadPods('Deployment', rs, pods).map((p) => p.metadata.name)).toEqual(['a', 'b']);
  });

  it('podRequests sums app containers only', () => {
    const pod = { spec: {
      initContainers: [{ resources: { requests: { cpu: '1', memory: '1Gi' } } }],
      containers: [{ resources: { requests: { cpu: '250m', memory: '64Mi' } } }, { resources: { requests: { cpu: '0.5' } } }],
    } };
    expect(podRequests(pod)).toEqual({ cpu: 0.75, memory: 64 * 2 ** 20 });
  });
});

describe('data', () => {
  it('sizes count UTF-8 bytes', () => {
    expect(utf8Size('abc')).toBe(3);
    expect(utf8Size('é')).toBe(2);
    expect(utf8Size('😀')).toBe(4);
  });

  it('a Secret value is decoded as UTF-8; text that is not base64 stays as it is', () => {
    expect(secretText(btoa('hunter2'))).toBe('hunter2');
    expect(secretText('w6k=')).toBe('é');
    expect(secretText('not base64!')).toBe('not base64!');
    expect(secretText('abc')).toBe('abc');
  });

  it('a ConfigMap lists binary keys as <binary>', () => {
    expect(configMapEntries({ data: { a: 'x' }, binaryData: { b: 'AAE=' } })).toEqual([{ key: 'a', value: 'x' }, { key: 'b', value: '<binary>' }]);
  });
});

describe('network', () => {
  const pods = [
    { ...running('pending', { app: 'w' }), status: { phase: 'Pending' } },
    running('web-1', { app: 'w' }, [{ name: 'http', containerPort: 8080 }]),
  ];
  it.each([
    [{ port: 80, targetPort: 8080 }, { pod: 'web-1', port: 8080 }],
    [{ port: 80, targetPort: 'http' }, { pod: 'web-1', port: 8080 }],
    [{ port: 80 }, { pod: 'web-1', port: 80 }],
    [{ port: 80, targetPort: 'metrics' }, null],
    [{ port: 53, protocol: 'UDP' }, null],
  ])('Service port %j forwards to %j', (port, want) => {
    expect(forwardTarget(port, pods)).toEqual(want);
  });

  it('no running pod, no forward', () => {
    expect(forwardTarget({ port: 80 }, [pods[0]])).toBeNull();
  });

  it('Ingress rules and links: * and wildcards get none, TLS hosts are secure', () => {
    const ing = { spec: {
      tls: [{ hosts: ['shop.example.com'], secretName: 's' }],
      rules: [
        { host: 'shop.example.com', http: { paths: [{ path: '/api', backend: { service: { name: 'api', port: { number: 80 } } } }] } },
        { http: { paths: [{ backend: { service: { name: 'web', port: { name: 'http' } } } }] } },
        { host: '*.example.com', http: { paths: [{ path: '/', backend: { resource: { name: 'bucket' } } }] } },
      ],
    } };
    const rules = ingressRules(ing);
    expect(rules).toEqual([
      { host: 'shop.example.com', path: '/api', service: 'api', port: '80' },
      { host: '*', path: '/', service: 'web', port: 'http' },
      { host: '*.example.com', path: '/', service: 'bucket', port: '' },
    ]);
    expect(rules.map((r) => ingressLink(ing, r.host, r.path))).toEqual(['https://shop.example.com/api', null, null]);
    expect(ingressLink(ing, 'evil.com/x@y', '/')).toBeNull();
    expect(ingressLink({}, 'plain.example.com', '/a b')).toBe('http://plain.example.com/a%20b');
  });
});

describe('states', () => {
  it.each([
    [{ ready: true, state: { running: {} } }, 'Running', 'ok'],
    [{ ready: false, state: { running: {} } }, 'Running', 'warn'],
    [{ state: { waiting: { reason: 'ContainerCreating' } } }, 'ContainerCreating', 'info'],
    [{ state: { waiting: { reason: 'CrashLoopBackOff' } } }, 'CrashLoopBackOff', 'bad'],
    [{ state: { waiting: {} } }, 'Waiting', 'bad'],
    [{ state: { terminated: { exitCode: 0, reason: 'Completed' } } }, 'Completed', 'muted'],
    [{ state: { terminated: { exitCode: 2 } } }, 'Terminated', 'bad'],
    [undefined, 'Unknown', 'bad'],
  ])('container %j is %s (%s)', (cs, text, tone) => {
    const s = containerState(cs);
    expect([s.text, s.tone]).toEqual([text, tone]);
  });

  it.each([
    ['Ready', 'True', 'ok'], ['Ready', 'False', 'bad'], ['MemoryPressure', 'True', 'bad'], ['MemoryPressure', 'False', 'ok'],
    ['ReplicaFailure', 'True', 'ok'], ['Failed', 'True', 'bad'], ['Ready', 'Unknown', 'muted'],
  ])('condition %s=%s is %s', (type, status, tone) => {
    expect(conditionTone(type, status)).toBe(tone);
  });

  it('events of an object: by uid or by name and kind, newest first; not its pods', () => {
    const d = { metadata: { name: 'web', uid: 'd1' } };
    const events = [
      { metadata: { name: 'e1' }, involvedObject: { kind: 'Deployment', name: 'web' }, lastTimestamp: '2026-01-01T10:00:00Z' },
      { metadata: { name: 'e2' }, involvedObject: { kind: 'Deployment', name: 'other', uid: 'd1' }, lastTimestamp: '2026-01-01T11:00:00Z' },
      { metadata: { name: 'e3' }, involvedObject: { kind: 'Pod', name: 'web' }, lastTimestamp: '2026-01-01T12:00:00Z' },
      { metadata: { name: 'e4' }, regarding: { kind: 'Deployment', name: 'web' }, eventTime: '2026-01-01T09:00:00Z' },
    ];
    expect(eventsOf(d, 'Deployment', events).map((e) => e.metadata.name)).toEqual(['e2', 'e1', 'e4']);
  });

  it('autoscaler metrics pair the spec with the status at the same place', () => {
    const hpa = {
      spec: { metrics: [
        { type: 'Resource', resource: { name: 'cpu', target: { averageUtilization: 70 } } },
        { type: 'Pods', pods: { metric: { name: 'rps' }, target: { averageValue: '10' } } },
      ] },
      status: { currentMetrics: [{ resource: { current: { averageUtilization: 35 } } }] },
    };
    expect(hpaMetrics(hpa)).toEqual(['cpu: 35% / 70%', 'rps: ? / 10']);
  });
});
