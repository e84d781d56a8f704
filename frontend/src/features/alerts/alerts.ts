// The alerts store: the latest state of the alert monitor, and the opening of objects the
// back end asks for (a click on a notification or in the tray).
import { create } from 'zustand';
import { Alerts, listen } from '../../lib/api';
import { resolveKind } from '../../lib/k8s/resolver';
import { useNeighbours, type WatchTarget } from '../../lib/neighbours';
import { useApp } from '../../lib/store';

export interface Alert {
  id: string;
  cluster: string;
  clusterName: string;
  kind: string;
  namespace: string;
  name: string;
  container?: string;
  reason: string;
  message?: string;
  severity: 'critical' | 'warning' | string;
  since: string;
}

export interface AlertsState {
  targets: WatchTarget[];
  alerts: Alert[];
  pausedUntil: string;
  errors: Record<string, string>;
  syncing: string[];
}

export interface OpenRequest {
  cluster: string;
  kind: string;
  namespace: string;
  name: string;
}

export const emptyState = (): AlertsState => ({ targets: [], alerts: [], pausedUntil: '', errors: {}, syncing: [] });

export const useAlerts = create<{ state: AlertsState }>(() => ({ state: emptyState() }));

function keep(s: AlertsState | null | undefined) {
  if (!s || typeof s !== 'object') return;
  const state = { ...emptyState(), ...s };
  useAlerts.setState({ state });
  // The history views read the targets from the shared neighbours store.
  useNeighbours.setState({ targets: state.targets });
}

let started = false;

/** Subscribes once per page life; later calls do nothing. */
export function initAlerts() {
  if (started) return;
  started = true;
  listen<AlertsState>('alerts:changed', keep);
  listen<OpenRequest>('open-object', (r) => void openRequest(r));
  void (async () => {
    try {
      keep(await Alerts.state());
    } catch {
      /* the first "alerts:changed" brings it */
    }
    try {
      const r = await Alerts.takePendingOpen();
      if (r) await openRequest(r);
    } catch {
      /* nothing to open */
    }
  })();
}

/** Activates the request's cluster and opens the object's details when it names one. */
export async function openRequest(r: OpenRequest | null | undefined) {
  if (!r?.cluster) return;
  const app = useApp.getState();
  if (!app.clusters.some((c) => c.id === r.cluster)) return;
  if (app.active !== r.cluster) app.activate(r.cluster);
  if (!r.kind) return;
  const def = await resolveKind(r.cluster, r.kind);
  if (!def) return;
  useApp.getState().openDetail({ gvr: def.gvr, kind: def.kind, namespace: r.namespace ?? '', name: r.name }, true);
}

/** The bell's look for a state. */
export function bellLook(s: AlertsState) {
  const n = s.alerts.length;
  const cls = s.alerts.some((a) => a.severity === 'critical') ? 'bad' : n > 0 ? 'warn' : '';
  return {
    cls,
    tooltip: n ? `${n} problems in watched namespaces` : 'Watched namespaces are healthy',
    title: n ? `${n} problem${n === 1 ? '' : 's'}` : 'All healthy',
    paused: s.pausedUntil !== '',
  };
}

/** "pod/shop/web (app)": the object line of an alert. */
export function objectLine(a: Alert) {
  return `${a.kind.toLowerCase()}/${a.namespace ? `${a.namespace}/` : ''}${a.name}${a.container ? ` (${a.container})` : ''}`;
}

/** The footer's list of targets. */
export function targetsLine(targets: WatchTarget[], nameOf: (id: string) => string | undefined) {
  return targets.map((t) => `${nameOf(t.cluster) ?? '?'}${t.namespace ? `/${t.namespace}` : ''}`).join(', ');
}

/** The watch switch's texts for the active view's namespace. */
export function watchLook(watched: boolean, ns: string) {
  const subject = ns ? `namespace ${ns}` : 'the whole cluster';
  if (watched) return { label: 'Watching', tooltip: `Stop watching ${subject}` };
  return {
    label: 'Watch',
    tooltip: `Watch ${subject}: get a notification when pods crash, run out of memory or fail to pull images, rollouts get stuck${ns ? '' : ' or nodes go down'}`,
  };
}
