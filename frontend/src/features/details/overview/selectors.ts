// What the overview cards compute from objects: selectors, requests, data sizes, forward targets,
// Ingress links, container states, condition tones and event matching.
import { eventLastSeen } from '../../../lib/k8s/catalog';
import { parseQuantity, timeMillis } from '../../../lib/k8s/format';
import { podStatus } from '../../../lib/k8s/status';
import type { KObj, Tone } from '../../../lib/k8s/types';

export const arr = (v: unknown): KObj[] => (Array.isArray(v) ? v : []);
export const num = (v: unknown): number => Number(v) || 0;
const isMap = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/** A workload's label selector: matchLabels of a set-based selector (expressions never count), else the plain map. */
export function workloadSelector(o: KObj | undefined): Record<string, string> | undefined {
  const sel = o?.spec?.selector;
  if (!isMap(sel)) return undefined;
  if ('matchLabels' in sel || 'matchExpressions' in sel) return isMap(sel.matchLabels) ? (sel.matchLabels as Record<string, string>) : undefined;
  return sel as Record<string, string>;
}

export function selectorMatches(labels: Record<string, string> | undefined | null, selector: Record<string, string> | undefined | null): boolean {
  if (!selector || Object.keys(selector).length === 0) return false;
  const l = labels ?? {};
  return Object.entries(selector).every(([k, v]) => Object.prototype.hasOwnProperty.call(l, k) && l[k] === v);
}

/** The CPU (cores) and memory (bytes) the app containers of a pod request. */
export function podRequests(pod: KObj): { cpu: number; memory: number } {
  let cpu = 0;
  let memory = 0;
  for (const c of arr(pod?.spec?.containers)) {
    cpu += parseQuantity(c?.resources?.requests?.cpu);
    memory += parseQuantity(c?.resources?.requests?.memory);
  }
  return { cpu, memory };
}

const encoder = new TextEncoder();

/** The size of a text as it is stored: UTF-8 bytes. */
export function utf8Size(text: string): number {
  return encoder.encode(text).length;
}

const base64Re = /^[A-Za-z0-9+/]*={0,2}$/;

/** A Secret value as text: the base64 decoded and read as UTF-8, or the raw text when it is not base64. */
export function secretText(value: string): string {
  const v = value.replace(/\s+/g, '');
  if (v.length % 4 !== 0 || !base64Re.test(v)) return value;
  try {
    const bin = atob(v);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new TextDecoder().decode(bytes);
  } catch {
    return value;
  }
}

export interface DataEntry {
  key: string;
  value: string;
}

/** A ConfigMap's entries: its data, then one "<binary>" entry per binaryData key. */
export function configMapEntries(cm: KObj): DataEntry[] {
  const out: DataEntry[] = [];
  if (isMap(cm?.data)) for (const [k, v] of Object.entries(cm.data)) out.push({ key: k, value: String(v ?? '') });
  if (isMap(cm?.binaryData)) for (const k of Object.keys(cm.binaryData)) out.push({ key: k, value: '<binary>' });
  return out;
}

export function secretEntries(s: KObj): DataEntry[] {
  return isMap(s?.data) ? Object.entries(s.data).map(([k, v]) => ({ key: k, value: secretText(String(v ?? '')) })) : [];
}

export const isRunning = (pod: KObj) => podStatus(pod).reason === 'Running';

/**
 * Where a Service port forwards to: the first running pod and the target port as a number. A named
 * target port the pod does not declare gives nothing, rather than a guess.
 */
export function forwardTarget(port: KObj, pods: KObj[]): { pod: string; port: number } | null {
  if ((port?.protocol || 'TCP') !== 'TCP') return null;
  const pod = pods.find(isRunning);
  if (!pod) return null;
  const target = port?.targetPort ?? port?.port;
  if (typeof target === 'number' || /^\d+$/.test(String(target))) {
    const n = Number(target);
    return n > 0 ? { pod: pod.metadata?.name, port: n } : null;
  }
  for (const c of arr(pod?.spec?.containers)) {
    const p = arr(c?.ports).find((x) => x?.name === target);
    if (p && num(p.containerPort) > 0) return { pod: pod.metadata?.name, port: num(p.containerPort) };
  }
  return null;
}

export interface IngressRule {
  host: string;
  path: string;
  service: string;
  port: string;
}

export function ingressRules(ing: KObj): IngressRule[] {
  const out: IngressRule[] = [];
  for (const r of arr(ing?.spec?.rules)) {
    for (const p of arr(r?.http?.paths)) {
      const svc = p?.backend?.service;
      out.push({
        host: r?.host || '*',
        path: p?.path || '/',
        service: svc?.name || p?.backend?.resource?.name || '',
        port: svc?.port?.number !== undefined ? String(svc.port.number) : String(svc?.port?.name ?? ''),
      });
    }
  }
  return out;
}

const hostRe = /^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:\d+)?$/;

/** The address a rule serves, or null for hosts that name no one place (wildcards, odd text). */
export function ingressLink(ing: KObj, host: string, path: string): string | null {
  if (!host || host.includes('*') || !hostRe.test(host)) return null;
  const secure = arr(ing?.spec?.tls).some((t) => arr(t?.hosts).some((h) => (h as unknown) === host));
  const p = path.startsWith('/') ? path : `/${path}`;
  return `${secure ? 'https' : 'http'}://${host}${encodeURI(p)}`;
}

export interface ContainerState {
  text: string;
  tone: Tone;
  running: boolean;
}

export function containerState(cs: KObj | undefined): ContainerState {
  const s = cs?.state;
  if (s?.running) return { text: 'Running', tone: cs?.ready ? 'ok' : 'warn', running: true };
  if (s?.waiting) return { text: s.waiting.reason || 'Waiting', tone: s.waiting.reason === 'ContainerCreating' ? 'info' : 'bad', running: false };
  if (s?.terminated) return { text: s.terminated.reason || 'Terminated', tone: num(s.terminated.exitCode) === 0 ? 'muted' : 'bad', running: false };
  return { text: 'Unknown', tone: 'bad', running: false };
}

export function conditionTone(type: string, status: string): Tone {
  if (status === 'Unknown') return 'muted';
  const negative = /Pressure|Unavailable|Failed/.test(type);
  if (negative) return status === 'True' ? 'bad' : 'ok';
  return status === 'True' ? 'ok' : 'bad';
}

/** The events about one object: by uid, or by name and kind; newest first. */
export function eventsOf(o: KObj, kind: string, events: readonly KObj[]): KObj[] {
  const uid = o?.metadata?.uid;
  const name = o?.metadata?.name;
  const about = (e: KObj) => e?.involvedObject ?? e?.regarding ?? {};
  const seen = (e: KObj) => timeMillis(eventLastSeen(e)) ?? 0;
  return events
    .filter((e) => {
      const io = about(e);
      return (uid && io.uid === uid) || (io.name === name && io.kind === kind);
    })
    .sort((a, b) => seen(b) - seen(a));
}

/** A workload's pods: its namespace's pods its selector matches; a ReplicaSet's only when it owns them. */
export function workloadPods(kind: string, o: KObj, pods: readonly KObj[]): KObj[] {
  const sel = workloadSelector(o);
  const uid = o?.metadata?.uid;
  return pods.filter(
    (p) =>
      selectorMatches(p?.metadata?.labels, sel) &&
      (kind !== 'ReplicaSet' || arr(p?.metadata?.ownerReferences).some((r) => r?.uid === uid)),
  );
}

export function jobPods(job: KObj, pods: readonly KObj[]): KObj[] {
  const uid = job?.metadata?.uid;
  return pods.filter(
    (p) => p?.metadata?.labels?.['job-name'] === job?.metadata?.name || arr(p?.metadata?.ownerReferences).some((r) => r?.uid === uid),
  );
}

export function cronJobJobs(cj: KObj, jobs: readonly KObj[]): KObj[] {
  const uid = cj?.metadata?.uid;
  const created = (j: KObj) => timeMillis(j?.metadata?.creationTimestamp) ?? 0;
  return jobs.filter((j) => arr(j?.metadata?.ownerReferences).some((r) => r?.uid === uid)).sort((a, b) => created(b) - created(a));
}

export function cronJobRunState(j: KObj): { text: string; tone: Tone } {
  if (arr(j?.status?.conditions).some((c) => c?.type === 'Failed' && c?.status === 'True')) return { text: 'Failed', tone: 'bad' };
  const completions = j?.spec?.completions ?? 1;
  if (num(j?.status?.succeeded) >= num(completions)) return { text: 'Complete', tone: 'ok' };
  return { text: 'Running', tone: 'info' };
}

/** One line per autoscaler metric: "{name}: {current} / {target}". */
export function hpaMetrics(hpa: KObj): string[] {
  const current = arr(hpa?.status?.currentMetrics);
  return arr(hpa?.spec?.metrics).map((m, i) => {
    const name = m?.resource?.name || m?.pods?.metric?.name || m?.external?.metric?.name || m?.type || '';
    const t = m?.resource?.target;
    const target = t?.averageUtilization !== undefined ? `${t.averageUtilization}%`
      : t?.averageValue !== undefined ? String(t.averageValue)
        : m?.pods?.target?.averageValue !== undefined ? String(m.pods.target.averageValue) : '';
    const c = current[i]?.resource?.current;
    const now = c?.averageUtilization !== undefined ? `${c.averageUtilization}%` : c?.averageValue !== undefined ? String(c.averageValue) : '?';
    return `${name}: ${now} / ${target}`;
  });
}

/** Pods by tone for a namespace card: healthy (good), failing (bad), starting (informational and warning). */
export function toneCounts(pods: readonly KObj[]): { good: number; bad: number; starting: number } {
  const c = { good: 0, bad: 0, starting: 0 };
  for (const p of pods) {
    const t = podStatus(p).tone;
    if (t === 'ok') c.good++;
    else if (t === 'bad') c.bad++;
    else if (t === 'info' || t === 'warn') c.starting++;
  }
  return c;
}
