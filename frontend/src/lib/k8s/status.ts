// Pod, node, job and readiness status as lists and panels show them.
import { memo } from './memo';
import type { KObj, Tone } from './types';

export interface PodStatus {
  reason: string;
  tone: Tone;
  ready: number;
  total: number;
  restarts: number;
}

const arr = (v: unknown): KObj[] => (Array.isArray(v) ? v : []);

// A pod's status is read several times for each pod of a list (its filter text reads the ready,
// status and restarts columns' texts and values: six readings), and a list's objects are replaced
// when they change, never changed: one reading per object. Frozen, as it is shared.
const podStatuses = memo<PodStatus>('pod status');

// Most pods of a large list have one of a few statuses: each is one shared record, not one per
// pod (a frozen object costs the window's engine a map of its own beside it).
const sharedStatuses = new Map<string, PodStatus>();
const SHARED_STATUSES_LIMIT = 10_000;

function sharedStatus(s: PodStatus): PodStatus {
  const key = `${s.ready}/${s.total}/${s.restarts}/${s.tone}/${s.reason}`;
  let kept = sharedStatuses.get(key);
  if (kept === undefined) {
    if (sharedStatuses.size >= SHARED_STATUSES_LIMIT) sharedStatuses.clear();
    sharedStatuses.set(key, (kept = Object.freeze(s)));
  }
  return kept;
}

export function podStatus(pod: KObj): PodStatus {
  if (pod === null || typeof pod !== 'object') return readPodStatus(pod);
  let s = podStatuses.get(pod);
  if (s === undefined) podStatuses.set(pod, (s = sharedStatus(readPodStatus(pod))));
  return s;
}

function readPodStatus(pod: KObj): PodStatus {
  const status = pod?.status ?? {};
  const spec = pod?.spec ?? {};
  let reason: string = status.reason || status.phase || 'Unknown';
  let ready = 0;
  let restarts = 0;
  const total = arr(spec.containers).length;
  const initSpecs = arr(spec.initContainers);
  let initializing = false;

  arr(status.initContainerStatuses).forEach((cs, i) => {
    restarts += Number(cs.restartCount) || 0;
    const term = cs.state?.terminated;
    const wait = cs.state?.waiting;
    if (term && term.exitCode === 0) return;
    if (term) {
      reason = term.reason ? `Init:${term.reason}` : `Init:ExitCode:${term.exitCode}`;
      initializing = true;
    } else if (wait && wait.reason && wait.reason !== 'PodInitializing') {
      reason = `Init:${wait.reason}`;
      initializing = true;
    } else if (!cs.started || !cs.ready) {
      const specOf = initSpecs.find((c) => c.name === cs.name);
      if (cs.started && specOf?.restartPolicy === 'Always') return;
      reason = `Init:${i}/${initSpecs.length}`;
      initializing = true;
    }
  });

  const statuses = arr(status.containerStatuses);
  if (initializing) {
    for (const cs of statuses) restarts += Number(cs.restartCount) || 0;
  } else {
    let anyRunningReady = false;
    for (let i = statuses.length - 1; i >= 0; i--) {
      const cs = statuses[i];
      restarts += Number(cs.restartCount) || 0;
      const wait = cs.state?.waiting;
      const term = cs.state?.terminated;
      if (wait?.reason) reason = wait.reason;
      else if (term?.reason) reason = term.reason;
      else if (term) reason = term.signal ? `Signal:${term.signal}` : `ExitCode:${term.exitCode}`;
      else if (cs.ready && cs.state?.running) {
        ready++;
        anyRunningReady = true;
      }
    }
    if (reason === 'Completed' && anyRunningReady) reason = 'Running';
  }

  if (pod?.metadata?.deletionTimestamp) {
    reason = status.reason === 'NodeLost' ? 'Unknown' : 'Terminating';
  }
  return { reason, tone: podTone(reason, ready, total), ready, total, restarts };
}

/**
 * Whether a shell can be opened in the pod: only while it runs. A completed pod (Succeeded or
 * Failed) refuses exec, and a pending one has no running container yet. The list's row action,
 * the details panel's tab and the object menu (and so the panel's header) all ask this.
 */
export function shellable(pod: KObj | undefined): boolean {
  return pod?.status?.phase === 'Running';
}

function podTone(reason: string, ready: number, total: number): Tone {
  if (reason === 'Running') return ready === total ? 'ok' : 'warn';
  if (reason === 'Succeeded' || reason === 'Completed') return 'muted';
  if (['Pending', 'ContainerCreating', 'PodInitializing', 'Terminating'].includes(reason)) return 'info';
  if (/^Init:\d/.test(reason)) return 'info';
  return 'bad';
}

export function nodeStatus(node: KObj): { text: string; tone: Tone } {
  const cond = arr(node?.status?.conditions).find((c) => c.type === 'Ready');
  const base = cond?.status === 'True' ? 'Ready' : cond?.status === 'Unknown' ? 'Unknown' : 'NotReady';
  const unschedulable = !!node?.spec?.unschedulable;
  const text = unschedulable ? `${base}, SchedulingDisabled` : base;
  const tone: Tone = base === 'Ready' ? (unschedulable ? 'warn' : 'ok') : 'bad';
  return { text, tone };
}

export function nodeRoles(node: KObj): string {
  const labels: Record<string, string> = node?.metadata?.labels ?? {};
  const roles = Object.keys(labels)
    .filter((k) => k.startsWith('node-role.kubernetes.io/'))
    .map((k) => k.slice('node-role.kubernetes.io/'.length))
    .filter((r) => r !== '');
  return roles.length ? roles.join(', ') : '<none>';
}

export function readyTone(ready: number, desired: number): Tone {
  if (!desired) return 'muted';
  if (ready >= desired) return 'ok';
  if (ready === 0) return 'bad';
  return 'warn';
}

export function readyText(ready: unknown, desired: unknown): string {
  return `${Number(ready) || 0}/${Number(desired) || 0}`;
}

export function jobStatus(job: KObj): { text: string; tone: Tone } {
  const conds = arr(job?.status?.conditions);
  const isTrue = (t: string) => conds.some((c) => c.type === t && c.status === 'True');
  if (isTrue('Complete')) return { text: 'Complete', tone: 'ok' };
  if (isTrue('Failed')) return { text: 'Failed', tone: 'bad' };
  if (job?.spec?.suspend) return { text: 'Suspended', tone: 'muted' };
  if (Number(job?.status?.active) > 0) return { text: 'Running', tone: 'info' };
  return { text: 'Pending', tone: 'muted' };
}
