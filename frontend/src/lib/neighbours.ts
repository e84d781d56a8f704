// The small page stores of the alert monitor, agents and plugins:
// what the page shell reads of them. Their own views come with their areas.
import { create } from 'zustand';
import { Alerts, Plugins } from './api';
import { initApprovals } from './approvals';
import { toast } from './toast';
import { useApp } from './store';
import { resolveKind } from './k8s/resolver';

export interface WatchTarget {
  cluster: string;
  namespace: string;
}

interface Neighbours {
  targets: WatchTarget[];
}

export const useNeighbours = create<Neighbours>(() => ({
  targets: [],
}));

const set = useNeighbours.setState;
const quiet = (p: () => unknown) => Promise.resolve().then(p).catch(() => undefined);

interface ObjectRef {
  cluster?: string;
  kind?: string;
  apiVersion?: string;
  namespace?: string;
  name?: string;
}

/** Opens a named object: its cluster, then the object in the details panel. */
export async function openObject(ref: ObjectRef | null | undefined) {
  if (!ref?.cluster || !ref.kind || !ref.name) return;
  const app = useApp.getState();
  if (app.active !== ref.cluster) app.activate(ref.cluster);
  const def = await resolveKind(ref.cluster, ref.kind, ref.apiVersion);
  if (!def) return;
  useApp.getState().openDetail({ gvr: def.gvr, kind: def.kind, namespace: ref.namespace ?? '', name: ref.name }, true);
}

/** The approvals store lives in lib/approvals; the app root starts it here. */
export const startApprovalsStore = initApprovals;

export function takePluginRequest() {
  void quiet(async () => {
    const r = await Plugins.takePendingOpen();
    if (!r) return;
    const d: Record<string, string> = { kind: 'plugins' };
    if (r.install) d.install = r.install;
    if (r.version) d.version = r.version;
    useApp.getState().openDialog(d as { kind: string });
  });
}

// The assistant's own store holds whether its panel shows; it hands its toggle in here.
let assistantToggle: ((want?: boolean) => void) | null = null;

export function setAssistantToggle(fn: ((want?: boolean) => void) | null) {
  assistantToggle = fn;
}

export function toggleAssistant(want?: boolean) {
  assistantToggle?.(want);
}

export const isWatched = (targets: WatchTarget[], cluster: string, ns: string) =>
  targets.some((t) => t.cluster === cluster && t.namespace === ns);

export async function toggleWatch(cluster: string, ns: string, clusterName?: string) {
  const on = !isWatched(useNeighbours.getState().targets, cluster, ns);
  try {
    await Alerts.setWatched(cluster, ns, on);
  } catch (e) {
    toast.error('Could not change the watchlist', e);
    return;
  }
  if (on) {
    const name = clusterName || 'the cluster';
    toast.ok(ns ? `Watching ${ns} in ${name}` : `Watching all of ${name}`, "You'll get a notification when something breaks, also with the window closed.");
  }
}
