// Runbooks in the page: the shared counter that makes every view reload, target labels,
// the action links of the app's own scheme and how they are followed.
import { create } from 'zustand';
import { Kube, Runbooks, errorText } from '../../lib/api';
import { resolveKind } from '../../lib/k8s/resolver';
import type { KObj } from '../../lib/k8s/types';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { deleteFlow, restartFlow, scaleFlow } from '../lists/flows';

export interface RunbookTarget {
  cluster?: string;
  namespace?: string;
  kind?: string;
  name?: string;
}

export interface Runbook {
  id: string;
  title: string;
  targets: RunbookTarget[];
  updated: string;
  body: string;
}

export interface RunbookFolder {
  path: string;
  default: boolean;
}

/** What a runbook is read with: a cluster and maybe an object. */
export interface ReadingContext {
  cluster: string;
  namespace: string;
  kind?: string;
  name?: string;
}

/** Saving, deleting and choosing a folder bump it; every runbook view reloads on a change. */
export const useRunbookCounter = create<{ v: number; bump: () => void }>((set, get) => ({
  v: 0,
  bump: () => set({ v: get().v + 1 }),
}));

export function targetLabel(t: RunbookTarget): string {
  const parts = [
    t.cluster ? `cluster ${t.cluster}` : '',
    t.namespace ? `ns ${t.namespace}` : '',
    t.kind ?? '',
    t.name ?? '',
  ].filter(Boolean);
  return parts.length ? parts.join(' · ') : 'everything';
}

export function targetsText(r: Runbook): string {
  return r.targets.length ? r.targets.map(targetLabel).join('; ') : 'everything';
}

export const ACTIONS: { action: string; label: string; hint: string; tab?: string }[] = [
  { action: 'logs', label: 'Logs', hint: 'open the logs', tab: 'logs' },
  { action: 'restart', label: 'Restart', hint: 'restart the workload, after you confirm' },
  { action: 'scale', label: 'Scale', hint: 'scale the workload, after you confirm' },
  { action: 'report', label: 'Incident report', hint: 'gather an incident report' },
  { action: 'events', label: 'Events', hint: 'open the events', tab: 'events' },
  { action: 'history', label: 'History', hint: 'open the recent changes', tab: 'history' },
  { action: 'map', label: 'Map', hint: 'open the map of the app', tab: 'map' },
  { action: 'yaml', label: 'YAML', hint: 'open the YAML', tab: 'yaml' },
  { action: 'open', label: 'Open', hint: 'open another object: add kind=, name= and namespace=', tab: 'overview' },
  { action: 'delete', label: 'Delete', hint: 'delete an object, such as a stuck pod, after you confirm' },
  { action: 'ask', label: 'Ask the assistant', hint: 'ask the assistant: add q=your question' },
];

/** The link the editor inserts for an action. */
export function actionLink(action: string): string {
  if (action === 'ask') return '[Ask the assistant](tarnwick:ask?q=What%20is%20wrong%3F)';
  if (action === 'open') return '[Open](tarnwick:open?kind=Deployment&name=NAME)';
  const a = ACTIONS.find((x) => x.action === action);
  return `[${a?.label ?? action}](tarnwick:${action})`;
}

/** The text with `insert` put in place of the selection; where the cursor goes after it. */
export function insertAt(text: string, start: number, end: number, insert: string): { text: string; cursor: number } {
  return { text: text.slice(0, start) + insert + text.slice(end), cursor: start + insert.length };
}

export const DEFAULT_BODY = [
  '## Check',
  '',
  '1. Open the logs, also of the run before the last restart: [Logs](tarnwick:logs)',
  '2. See what changed lately: [History](tarnwick:history)',
  '',
  '## Fix',
  '',
  '- If it is stuck, restart it: [Restart](tarnwick:restart)',
  '- Otherwise, [gather an incident report](tarnwick:report) and post it in #incidents.',
  '',
].join('\n');

const concrete = (p?: string) => !!p && !p.includes('*');

/** The object a runbook's links act on when it is read without one: its first concrete target. */
export function actionContext(r: Runbook, x: ReadingContext): ReadingContext {
  if (x.kind && x.name) return x;
  const t = r.targets.find((t) => concrete(t.kind) && concrete(t.name));
  if (!t) return x;
  return { ...x, kind: t.kind, name: t.name, namespace: concrete(t.namespace) ? t.namespace! : x.namespace };
}

/** The runbooks whose title, body and target labels hold the text, case-blind. */
export function searchRunbooks(list: Runbook[], q: string): Runbook[] {
  const s = q.toLowerCase();
  if (!s) return list;
  return list.filter((r) => `${r.title} ${r.body} ${r.targets.map(targetLabel).join(' ')}`.toLowerCase().includes(s));
}

/** A new runbook for the editor: one target row overlaid with the given one, the default body. */
export function newRunbook(target?: RunbookTarget): Runbook {
  return {
    id: '',
    title: '',
    updated: '',
    body: DEFAULT_BODY,
    targets: [{ cluster: '', namespace: '', kind: '', name: '', ...(target ?? {}) }],
  };
}

export interface ParsedLink {
  action: string;
  params: URLSearchParams;
}

export function parseActionLink(href: string): ParsedLink | null {
  let u: URL;
  try {
    u = new URL(href);
  } catch {
    return null;
  }
  if (u.protocol.toLowerCase() !== 'tarnwick:') return null;
  // "tarnwick:logs?tab=events": the action is the path, without leading slashes.
  return { action: u.pathname.replace(/^\/+/, ''), params: u.searchParams };
}

/** Hooks for the actions that reach outside this area (the assistant, not in every build). */
export const runbookHooks: { ask?: (q: string) => void } = {};

/** Follows an action link with the action context `c`. */
export async function followAction(href: string, c: ReadingContext): Promise<void> {
  const link = parseActionLink(href);
  if (!link) {
    toast.error('This runbook link is not valid', href);
    return;
  }
  const { action, params } = link;
  if (action === 'ask') {
    const q = params.get('q') ?? '';
    if (runbookHooks.ask) runbookHooks.ask(q);
    else toast.info('The assistant is not available in this build');
    return;
  }
  const app = useApp.getState();
  if (app.active !== c.cluster) app.activate(c.cluster);
  const kind = params.get('kind') || c.kind || '';
  const name = params.get('name') || c.name || '';
  let namespace = params.get('namespace') ?? c.namespace ?? '';
  if (!kind || !name) {
    toast.error(`“${action}” needs an object`, 'Add kind= and name= to the link, or read the runbook from the object\'s details.');
    return;
  }
  const def = await resolveKind(c.cluster, kind);
  if (!def) {
    toast.error(`Tarnwick does not know the kind ${kind}`);
    return;
  }
  if (!def.namespaced) namespace = '';
  const entry = ACTIONS.find((a) => a.action === action);
  if (entry?.tab) {
    const tab = params.get('tab') || entry.tab;
    useApp.getState().openDetail({ gvr: def.gvr, kind: def.kind, namespace, name, tab }, false);
    return;
  }
  if (action === 'report') {
    useApp.getState().openDialog({ kind: 'report', cluster: c.cluster, object: def.kind, objectKind: def.kind, namespace, name });
    return;
  }
  if (action !== 'restart' && action !== 'scale' && action !== 'delete') {
    toast.error(`Runbooks have no action “${action}”`, ACTIONS.map((a) => a.action).join(', '));
    return;
  }
  let obj: KObj;
  try {
    obj = await Kube.get(c.cluster, def.gvr, namespace, name);
  } catch (e) {
    toast.error(`${kind} ${name} is not there`, errorText(e));
    return;
  }
  if (action === 'restart') await restartFlow(c.cluster, def.gvr, obj);
  else if (action === 'scale') await scaleFlow(c.cluster, def.gvr, obj);
  else await deleteFlow(c.cluster, def.gvr, def.kind, [obj]);
}

/** The runbooks for an object (or a cluster's overview), in the back end's order. */
export async function runbooksFor(cluster: string, namespace: string, kind: string, name: string): Promise<Runbook[]> {
  const r = await Runbooks.for(cluster, namespace, kind, name);
  return Array.isArray(r) ? r : [];
}
