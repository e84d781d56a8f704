// @vitest-environment node
import { jobStatus, nodeRoles, nodeStatus, podStatus, readyTone } from './status';

const c = (name: string, state: object, extra: object = {}) => ({ name, state, restartCount: 0, ...extra });
const pod = (status: object, spec: object = { containers: [{ name: 'a' }] }, metadata: object = {}) => ({ metadata, spec, status });

describe('podStatus', () => {
  test.each([
    ['running and ready', pod({ phase: 'Running', containerStatuses: [c('a', { running: {} }, { ready: true })] }), 'Running', 'ok', 1],
    ['running not ready', pod({ phase: 'Running', containerStatuses: [c('a', { running: {} }, { ready: false })] }), 'Running', 'warn', 0],
    ['no phase', pod({}), 'Unknown', 'bad', 0],
    ['status reason wins over phase', pod({ phase: 'Failed', reason: 'Evicted' }), 'Evicted', 'bad', 0],
    ['waiting reason', pod({ phase: 'Pending', containerStatuses: [c('a', { waiting: { reason: 'CrashLoopBackOff' } })] }), 'CrashLoopBackOff', 'bad', 0],
    ['creating', pod({ phase: 'Pending', containerStatuses: [c('a', { waiting: { reason: 'ContainerCreating' } })] }), 'ContainerCreating', 'info', 0],
    ['completed', pod({ phase: 'Succeeded', containerStatuses: [c('a', { terminated: { reason: 'Completed', exitCode: 0 } })] }), 'Completed', 'muted', 0],
    ['signal', pod({ phase: 'Failed', containerStatuses: [c('a', { terminated: { exitCode: 137, signal: 9 } })] }), 'Signal:9', 'bad', 0],
    ['exit code', pod({ phase: 'Failed', containerStatuses: [c('a', { terminated: { exitCode: 3 } })] }), 'ExitCode:3', 'bad', 0],
    ['init waiting', pod({ phase: 'Pending', initContainerStatuses: [c('i', { waiting: { reason: 'ErrImagePull' } })] }, { containers: [{ name: 'a' }], initContainers: [{ name: 'i' }] }), 'Init:ErrImagePull', 'bad', 0],
    ['init terminated badly', pod({ phase: 'Pending', initContainerStatuses: [c('i', { terminated: { exitCode: 1 } })] }, { containers: [{ name: 'a' }], initContainers: [{ name: 'i' }] }), 'Init:ExitCode:1', 'bad', 0],
    ['init running', pod({ phase: 'Pending', initContainerStatuses: [c('i', { terminated: { exitCode: 0 } }), c('j', { running: {} })] }, { containers: [{ name: 'a' }], initContainers: [{ name: 'i' }, { name: 'j' }] }), 'Init:1/2', 'info', 0],
    ['init PodInitializing', pod({ phase: 'Pending', initContainerStatuses: [c('i', { waiting: { reason: 'PodInitializing' } })] }, { containers: [{ name: 'a' }], initContainers: [{ name: 'i' }] }), 'Init:0/1', 'info', 0],
    ['sidecar started passes', pod({ phase: 'Running', initContainerStatuses: [c('s', { running: {} }, { started: true, ready: false })], containerStatuses: [c('a', { running: {} }, { ready: true })] }, { containers: [{ name: 'a' }], initContainers: [{ name: 's', restartPolicy: 'Always' }] }), 'Running', 'ok', 1],
    ['completed with a ready container', pod({ phase: 'Running', containerStatuses: [c('a', { running: {} }, { ready: true }), c('b', { terminated: { reason: 'Completed', exitCode: 0 } })] }, { containers: [{ name: 'a' }, { name: 'b' }] }), 'Running', 'warn', 1],
    ['terminating', pod({ phase: 'Running' }, undefined, { deletionTimestamp: '2026-01-01T00:00:00Z' }), 'Terminating', 'info', 0],
    ['node lost', pod({ phase: 'Running', reason: 'NodeLost' }, undefined, { deletionTimestamp: '2026-01-01T00:00:00Z' }), 'Unknown', 'bad', 0],
  ])('%s', (_n, p, reason, tone, ready) => {
    const s = podStatus(p);
    expect([s.reason, s.tone, s.ready]).toEqual([reason, tone, ready]);
  });
  test('restarts add up over init and app containers', () => {
    const p = pod({ initContainerStatuses: [c('i', { waiting: { reason: 'X' } }, { restartCount: 2 })], containerStatuses: [c('a', {}, { restartCount: 3 })] }, { containers: [{ name: 'a' }], initContainers: [{ name: 'i' }] });
    expect(podStatus(p).restarts).toBe(5);
    expect(podStatus(pod({ containerStatuses: [c('a', {}, { restartCount: 4 }), c('b', {}, { restartCount: 1 })] })).restarts).toBe(5);
  });
  test('pods with equal statuses share one frozen record; others have their own', () => {
    const running = () => pod({ phase: 'Running', containerStatuses: [c('a', { running: {} }, { ready: true })] });
    const a = podStatus(running());
    const b = podStatus(running());
    expect(b).toBe(a);
    expect(Object.isFrozen(a)).toBe(true);
    const restarted = podStatus(pod({ phase: 'Running', containerStatuses: [c('a', { running: {} }, { ready: true, restartCount: 1 })] }));
    expect(restarted).not.toBe(a);
    expect(restarted).toEqual({ reason: 'Running', tone: 'ok', ready: 1, total: 1, restarts: 1 });
    expect(a).toEqual({ reason: 'Running', tone: 'ok', ready: 1, total: 1, restarts: 0 });
  });
});

describe('nodes', () => {
  const node = (status: string | null, unschedulable = false) => ({
    spec: { unschedulable },
    status: { conditions: status === null ? [] : [{ type: 'Ready', status }] },
  });
  test.each([
    [node('True'), 'Ready', 'ok'], [node('True', true), 'Ready, SchedulingDisabled', 'warn'],
    [node('False'), 'NotReady', 'bad'], [node('Unknown'), 'Unknown', 'bad'], [node(null), 'NotReady', 'bad'],
    [node('Unknown', true), 'Unknown, SchedulingDisabled', 'bad'],
  ])('%#', (n, text, tone) => {
    expect(nodeStatus(n)).toEqual({ text, tone });
  });
  test('roles', () => {
    expect(nodeRoles({ metadata: { labels: { 'node-role.kubernetes.io/control-plane': '', 'node-role.kubernetes.io/': '', 'node-role.kubernetes.io/worker': 'x', other: 'y' } } })).toBe('control-plane, worker');
    expect(nodeRoles({ metadata: {} })).toBe('<none>');
  });
});

test.each([
  [0, 0, 'muted'], [3, 0, 'muted'], [3, 3, 'ok'], [4, 3, 'ok'], [0, 3, 'bad'], [1, 3, 'warn'],
])('ready %i of %i is %s', (r, d, tone) => {
  expect(readyTone(r, d)).toBe(tone);
});

test.each([
  [{ status: { conditions: [{ type: 'Complete', status: 'True' }] } }, 'Complete', 'ok'],
  [{ status: { conditions: [{ type: 'Failed', status: 'True' }] } }, 'Failed', 'bad'],
  [{ spec: { suspend: true }, status: { active: 1 } }, 'Suspended', 'muted'],
  [{ status: { active: 2 } }, 'Running', 'info'],
  [{ status: { conditions: [{ type: 'Complete', status: 'False' }] } }, 'Pending', 'muted'],
])('job status %#', (j, text, tone) => {
  expect(jobStatus(j)).toEqual({ text, tone });
});
