// The details panel's rules without React: its width, its tabs and which body a tab value shows.
import { shellable } from '../../lib/k8s/status';
import type { KObj } from '../../lib/k8s/types';
import { workloadSelector } from './overview/selectors';

export const WIDTH_KEY = 'details-width';
export const MIN_WIDTH = 420;
/** Room the drag leaves for the section beside the panel. */
export const CONTENT_ROOM = 360;

/** The stored width when it is a number, else 48 % of the window. */
export function startWidth(stored: string | null, inner: number): number {
  const n = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return Number.isFinite(n) ? n : Math.round(inner * 0.48);
}

/** The width a drag gives: at least 420, at most the window less the section's room. */
export function dragWidth(start: number, startX: number, x: number, inner: number): number {
  return Math.max(MIN_WIDTH, Math.min(start + startX - x, inner - CONTENT_ROOM));
}

/**
 * The width drawn. A stored width is used as it is, but one wider than the window would put the
 * resize handle out of reach, so that one is drawn at the drag's widest.
 */
export function shownWidth(width: number, inner: number): number {
  if (width <= inner) return width;
  return Math.max(Math.min(MIN_WIDTH, inner), inner - CONTENT_ROOM);
}

export function loadWidth(inner: number): number {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(WIDTH_KEY);
  } catch {
    stored = null;
  }
  return startWidth(stored, inner);
}

export function saveWidth(w: number): void {
  try {
    localStorage.setItem(WIDTH_KEY, String(Math.round(w)));
  } catch {
    // A full or closed storage only loses the width.
  }
}

export interface TabDef {
  id: string;
  label: string;
}

export interface TabContext {
  kind: string;
  object?: KObj;
  readOnly: boolean;
  canExec: boolean;
  runbooks?: number;
}

const selectorKinds = new Set(['Deployment', 'StatefulSet', 'DaemonSet', 'ReplicaSet', 'Job', 'Service']);
const mapKinds = new Set([
  'Gateway', 'HTTPRoute', 'Ingress', 'Service', 'Deployment', 'StatefulSet', 'DaemonSet', 'ReplicaSet', 'Job', 'CronJob', 'Pod',
  'HorizontalPodAutoscaler',
]);

const nonEmpty = (m: unknown): m is Record<string, string> => !!m && typeof m === 'object' && Object.keys(m).length > 0;

/** The label selector whose pods make a workload's or Service's merged logs; null without one. */
export function logSelector(kind: string, o: KObj | undefined): Record<string, string> | null {
  if (!o || !selectorKinds.has(kind)) return null;
  const sel = kind === 'Service' ? o?.spec?.selector : workloadSelector(o);
  return nonEmpty(sel) ? sel : null;
}

export function detailTabs(c: TabContext): TabDef[] {
  const tabs: TabDef[] = [{ id: 'overview', label: 'Overview' }];
  if (c.kind === 'Pod') {
    tabs.push({ id: 'logs', label: 'Logs' });
    // Until the pod is loaded (or once it is gone) the tab stays as the access allows.
    if (!c.readOnly && c.canExec && (!c.object || shellable(c.object))) tabs.push({ id: 'terminal', label: 'Shell' });
  } else if (logSelector(c.kind, c.object)) {
    tabs.push({ id: 'logs', label: 'Logs' });
  }
  tabs.push({ id: 'yaml', label: 'YAML' });
  if (c.kind !== 'Event') tabs.push({ id: 'events', label: 'Events' }, { id: 'history', label: 'History' });
  if (mapKinds.has(c.kind)) tabs.push({ id: 'map', label: 'Map' });
  const n = c.runbooks ?? 0;
  if (n > 0) tabs.push({ id: 'runbooks', label: n > 1 ? `Runbooks (${n})` : 'Runbook' });
  return tabs;
}

/** A tab value split into its id and its argument (the container for logs and the shell). */
export function parseTab(tab: string | undefined): { id: string; arg: string } {
  const v = tab || 'overview';
  // Plugin tab ids carry their plugin's key, which may hold any character.
  if (v.startsWith('plugin/')) return { id: v, arg: '' };
  const i = v.indexOf(':');
  const id = i < 0 ? v : v.slice(0, i);
  // The object menu names the shell tab by its label.
  return { id: id === 'shell' ? 'terminal' : id, arg: i < 0 ? '' : v.slice(i + 1) };
}

/** The body a tab value shows: its own tab when the panel offers it, else the events. */
export function bodyFor(tab: string | undefined, tabs: TabDef[]): { id: string; arg: string } {
  const t = parseTab(tab);
  if (tabs.some((x) => x.id === t.id)) return t;
  return { id: 'events', arg: '' };
}

/** Tab bodies that fill the panel's height instead of scrolling. */
export const fullHeight = new Set(['logs', 'terminal', 'yaml', 'map']);

export function notFoundText(kind: string, name: string, namespace: string): string {
  return `${kind} ${name} no longer exists${namespace ? ` in ${namespace}` : ''}.`;
}
