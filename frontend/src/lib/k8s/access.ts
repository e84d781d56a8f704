// Access hints: whether the user's credentials allow an action, asked of Can in small batches.
//
//   const allowed = useHint(cluster, 'delete', podsGVR, ns);   // re-renders when answers arrive
//
// An unknown permission reads as allowed; the back end refuses forbidden writes itself.
import { useSyncExternalStore } from 'react';
import { Kube } from '../api';
import type { GVR } from './types';

export interface AccessCheck {
  verb: string;
  group: string;
  resource: string;
  subresource?: string;
  namespace?: string;
}

export const HINT_TTL_MS = 110_000;
export const HINT_FLUSH_MS = 15;

export const deniedHint = 'Your access to this cluster does not allow this';

export function hintKey(cluster: string, c: AccessCheck): string {
  return [cluster, c.verb, c.group, c.resource, c.subresource ?? '', c.namespace ?? ''].join('|');
}

interface Answer {
  allowed: boolean;
  at: number;
}

export interface HintBackend {
  can(cluster: string, checks: AccessCheck[]): Promise<boolean[]>;
  now(): number;
}

export class AccessHintCache {
  private answers = new Map<string, Answer>();
  private queued = new Map<string, { cluster: string; check: AccessCheck }>();
  private inFlight = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();
  private version = 0;

  constructor(private backend: HintBackend) {}

  hint(cluster: string, check: AccessCheck): boolean {
    const key = hintKey(cluster, check);
    const a = this.answers.get(key);
    if (!a || this.backend.now() - a.at > HINT_TTL_MS) this.queue(key, cluster, check);
    return a ? a.allowed : true;
  }

  can(cluster: string, verb: string, gvr: GVR, namespace = '', subresource = ''): boolean {
    const c: AccessCheck = { verb, group: gvr.group, resource: gvr.resource };
    if (subresource) c.subresource = subresource;
    if (namespace) c.namespace = namespace;
    return this.hint(cluster, c);
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  /** Changes whenever answers arrive (for subscription hooks). */
  getVersion = (): number => this.version;

  private queue(key: string, cluster: string, check: AccessCheck) {
    if (this.inFlight.has(key)) return;
    this.inFlight.add(key);
    this.queued.set(key, { cluster, check });
    if (!this.timer) this.timer = setTimeout(() => this.flush(), HINT_FLUSH_MS);
  }

  private flush() {
    this.timer = null;
    const byCluster = new Map<string, { keys: string[]; checks: AccessCheck[] }>();
    for (const [key, q] of this.queued) {
      let g = byCluster.get(q.cluster);
      if (!g) byCluster.set(q.cluster, (g = { keys: [], checks: [] }));
      g.keys.push(key);
      g.checks.push(q.check);
    }
    this.queued.clear();
    for (const [cluster, g] of byCluster) {
      let p: Promise<boolean[]>;
      try {
        p = this.backend.can(cluster, g.checks);
      } catch (e) {
        p = Promise.reject(e);
      }
      p.then(
        (res) => {
          const at = this.backend.now();
          g.keys.forEach((k, i) => this.answers.set(k, { allowed: Array.isArray(res) && typeof res[i] === 'boolean' ? res[i] : true, at }));
          for (const k of g.keys) this.inFlight.delete(k);
          this.changed();
        },
        () => {
          for (const k of g.keys) this.inFlight.delete(k);
        },
      );
    }
  }

  private changed() {
    this.version++;
    for (const l of [...this.listeners]) l();
  }
}

export const accessHints = new AccessHintCache({
  can: (cluster, checks) => Kube.can(cluster, checks),
  now: () => Date.now(),
});

/** The hint cache, re-rendering the caller when answers arrive. */
export function useHints(): AccessHintCache {
  useSyncExternalStore(accessHints.subscribe, accessHints.getVersion);
  return accessHints;
}
