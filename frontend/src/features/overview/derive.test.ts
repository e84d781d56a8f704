import { describe, expect, it } from 'vitest';
import type { KObj } from '../../lib/k8s/types';
import {
  addPods, allocatable, availableDeployments, counters, emptyPodSummary, nodeRowWindow, nodeUsage, podRequests, summarizePods, usage, warnings,
} from './derive';

const node = (name: string, ready: string, extra: KObj = {}): KObj => ({
  metadata: { name },
  spec: extra.spec ?? {},
  status: { conditions: [{ type: 'Ready', status: ready }], allocatable: { cpu: '4', memory: '8Gi', pods: '110' }, capacity: { cpu: '4', memory: '8Gi' } },
});
const pod = (name: string, phase: string, opts: { ready?: boolean; waiting?: string; cpu?: string; mem?: string } = {}): KObj => ({
  metadata: { name, namespace: 'shop', uid: name },
  spec: {
    initContainers: [{ name: 'init', resources: { requests: { cpu: '1' } } }],
    containers: [{ name: 'c', resources: { requests: { cpu: opts.cpu ?? '100m', memory: opts.mem ?? '64Mi' } } }],
  },
  status: {
    phase,
    containerStatuses: [{ name: 'c', ready: !!opts.ready, state: opts.waiting ? { waiting: { reason: opts.waiting } } : phase === 'Running' ? { running: {} } : {} }],
  },
});

describe('overview figures', () => {
  it('counts requests of app containers only, over scheduled pods', () => {
    expect(podRequests(pod('a', 'Running', { cpu: '250m', mem: '1Gi' }))).toEqual({ cpu: 0.25, memory: 2 ** 30 });
    const s = summarizePods([pod('a', 'Running', { ready: true }), pod('b', 'Succeeded'), pod('c', 'Failed')]);
    expect(s.scheduled).toBe(1);
    expect(s.requested.cpu).toBeCloseTo(0.1);
    expect(s.tones).toMatchObject({ ok: 1, muted: 1, bad: 1 });
  });

  it('keeps 12 unhealthy pods of 13 and counts all 13', () => {
    const pods = Array.from({ length: 13 }, (_, i) => pod(`bad-${i}`, 'Running', { waiting: 'CrashLoopBackOff' }));
    const s = summarizePods([pod('ok', 'Running', { ready: true }), ...pods]);
    expect(s.unhealthyCount).toBe(13);
    expect(s.unhealthy.map((p) => p.metadata.name)).toEqual(pods.slice(0, 12).map((p) => p.metadata.name));
  });

  it('gives the same summary in slices as at once', () => {
    const pods = Array.from({ length: 50 }, (_, i) => pod(`p${i}`, i % 7 ? 'Running' : 'Pending', { ready: i % 3 > 0 }));
    const sliced = emptyPodSummary();
    for (let i = 0; i < pods.length; i += 8) addPods(sliced, pods, i, Math.min(pods.length, i + 8));
    expect(sliced).toEqual(summarizePods(pods));
  });

  it.each([
    [{ spec: { replicas: 0 }, status: {} }, 1],
    [{ spec: { replicas: 3 }, status: { readyReplicas: 3 } }, 1],
    [{ spec: { replicas: 3 }, status: { readyReplicas: 2 } }, 0],
    [{ spec: {}, status: {} }, 1],
  ])('deployment %j available: %i', (d, n) => {
    expect(availableDeployments([d])).toBe(n);
  });

  it('sums allocatable and usage, and words node usage', () => {
    const nodes = [node('a', 'True'), node('b', 'False')];
    expect(allocatable(nodes)).toEqual({ cpu: 8, memory: 16 * 2 ** 30, pods: 220 });
    expect(usage([])).toBeNull();
    const m = { metadata: { name: 'a' }, usage: { cpu: '1', memory: '2Gi' } };
    expect(usage([m, m])).toEqual({ cpu: 2, memory: 4 * 2 ** 30 });
    expect(nodeUsage(nodes[0], m)).toEqual({ cpu: 'CPU 25%', memory: 'Mem 25%' });
    expect(nodeUsage(nodes[0], undefined)).toBeNull();
  });

  it('lists warnings newest first, at most 30', () => {
    const ev = (i: number, type = 'Warning') => ({ type, metadata: { name: `e${i}` }, lastTimestamp: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString() });
    const list = [...Array.from({ length: 40 }, (_, i) => ev(i)), ev(99, 'Normal')];
    const w = warnings(list);
    expect(w).toHaveLength(30);
    expect(w[0].metadata.name).toBe('e39');
    expect(w.every((e) => e.type === 'Warning')).toBe(true);
  });

  it('words the five counters and their tones', () => {
    const s = summarizePods([pod('a', 'Running', { ready: true }), pod('b', 'Running', { waiting: 'ErrImagePull' })]);
    const cs = counters({
      nodes: { items: [node('a', 'True'), node('b', 'Unknown')], loading: false },
      pods: { total: 2, loading: false, summary: s },
      deployments: { items: [{ spec: { replicas: 0 } }], loading: false },
      namespaces: { items: [], loading: true },
      warnings: { count: 0, loading: false },
    });
    expect(cs.map((c) => [c.label, c.value, c.line, c.tone, c.section])).toEqual([
      ['Nodes', '1/2', 'ready', 'warn', 'nodes'],
      ['Pods', '2', '1 running · 1 failing', 'bad', 'pods'],
      ['Deployments', '1/1', 'available', 'ok', 'deployments'],
      ['Namespaces', '…', 'in the cluster', null, 'namespaces'],
      ['Warnings', '0', 'recent events', 'ok', 'events'],
    ]);
  });

  // Rows of 30 px in a 360 px view, 6 more on each side.
  it.each([
    [3, 0, 0, 3],
    [300, 0, 0, 18],
    [300, 600, 14, 38],
    [300, 615, 14, 39],
    [300, 8640, 282, 300],
    [300, 99999, 300, 300],
    [300, -40, 0, 18],
    [0, 0, 0, 0],
  ])('draws node rows %i at scroll %i as [%i, %i)', (count, top, first, last) => {
    expect(nodeRowWindow(count, top)).toEqual({ first, last });
  });
});
