// What the stacks views work out without React: catalogue order and filter, copies of a
// template, the run form's shown fields and groups, public addresses, DNS advice, job progress.
import type { InstalledStack, Stack, StackAccess, StackClusterOptions, StackField, StackJob, StackPlan } from './types';

export const categoryOrder = ['Logging', 'Monitoring', 'Database', 'Messaging', 'Networking', 'CI/CD'];

function categoryRank(c: string): number {
  const i = categoryOrder.indexOf(c);
  return i < 0 ? categoryOrder.length : i;
}

export function compareCategories(a: string, b: string): number {
  const d = categoryRank(a) - categoryRank(b);
  if (d) return d;
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The catalogue's categories, the known six first, the rest alphabetically. */
export function categories(stacks: Stack[]): string[] {
  return [...new Set(stacks.map((s) => s.category || 'Other'))].sort(compareCategories);
}

/** By category order, keeping the catalogue's order inside a category (the sort is stable). */
export function byCategory(stacks: Stack[]): Stack[] {
  return [...stacks].sort((a, b) => compareCategories(a.category || 'Other', b.category || 'Other'));
}

export function matchesFilter(s: Stack, filter: string): boolean {
  const q = filter.trim().toLowerCase();
  if (!q) return true;
  const text = [s.name, s.description ?? '', s.category, ...(s.tags ?? []), ...s.components.map((c) => c.title || c.name)]
    .join(' ')
    .toLowerCase();
  return text.includes(q);
}

/** A component's chip text: its title less a trailing parenthesis. */
export function chipText(title: string): string {
  return title.replace(/\s*\([^()]*\)\s*$/, '');
}

export function kindOf(c: { helm?: unknown; urls?: string[] }): 'helm' | 'urls' | 'manifest' {
  return c.helm ? 'helm' : c.urls?.length ? 'urls' : 'manifest';
}

export const kindLabels: Record<string, string> = { helm: 'Helm chart', urls: 'Manifests from URLs', manifest: 'Manifest' };

export function chipTitle(c: Stack['components'][number]): string {
  const k = kindOf(c);
  return k === 'helm' ? `Helm chart ${c.helm!.chart}` : kindLabels[k];
}

export function hasDomain(s: Stack): boolean {
  return (s.fields ?? []).some((f) => f.type === 'domain');
}

/** Installs of each stack id in a cluster that finished well. */
export function installedCounts(list: InstalledStack[]): Map<string, number> {
  const m = new Map<string, number>();
  for (const i of list) if (i.status === 'installed') m.set(i.id, (m.get(i.id) ?? 0) + 1);
  return m;
}

/** The id a copy of `id` takes: "-copy", else "-copy-2", "-copy-3"… whichever no stack has. */
export function copyId(id: string, taken: Set<string>): string {
  let candidate = `${id}-copy`;
  for (let n = 2; taken.has(candidate); n++) candidate = `${id}-copy-${n}`;
  return candidate;
}

/** A template's text made into a new one: a free id and " (copy)" after the name. */
export function duplicateText(text: string, id: string, taken: Set<string>): string {
  const lines = text.split('\n');
  const idAt = lines.findIndex((l) => l.startsWith('id:'));
  if (idAt >= 0) lines[idAt] = `id: ${copyId(id, taken)}`;
  const nameAt = lines.findIndex((l) => l.startsWith('name:'));
  if (nameAt >= 0) {
    const name = lines[nameAt].slice(5).trim();
    // Inside the quotes of a quoted name, where the words after them would not be YAML.
    const q = name[0];
    lines[nameAt] = (q === '"' || q === "'") && name.length > 1 && name.endsWith(q)
      ? `name: ${name.slice(0, -1)} (copy)${q}`
      : `name: ${name} (copy)`;
  }
  return lines.join('\n');
}

const off = (v: string | undefined) => !v || v === 'false';

/** Whether a field is in force: each value along its chain of showIf keys is set and not "false". */
export function fieldShown(field: StackField, fields: StackField[], values: Record<string, string>): boolean {
  const byKey = new Map(fields.map((f) => [f.key, f]));
  let cur: StackField | undefined = field;
  for (let steps = 0; cur?.showIf && steps < fields.length; steps++) {
    if (off(values[cur.showIf])) return false;
    cur = byKey.get(cur.showIf);
  }
  return true;
}

export interface FieldGroup {
  section: string;
  fields: StackField[];
  domain: boolean;
}

/** The shown fields by section in the order of first appearance; the domain box is marked. */
export function fieldGroups(fields: StackField[], values: Record<string, string>): FieldGroup[] {
  const groups: FieldGroup[] = [];
  for (const f of fields) {
    if (!fieldShown(f, fields, values)) continue;
    const section = f.section ?? '';
    let g = groups.find((x) => x.section === section);
    if (!g) groups.push((g = { section, fields: [], domain: false }));
    g.fields.push(f);
  }
  for (const g of groups) g.domain = g.fields.some((f) => f.type === 'domain') && !g.fields[0].advanced;
  return groups;
}

export function fieldTag(f: StackField): string {
  if (f.required) return ' *';
  if (f.type === 'password' && f.generate) return '';
  return 'optional';
}

export interface Preview {
  label: string;
  url: string;
  noOpen: boolean;
}

/** The public address of each access page whose domain is filled in and has no error. */
export function previews(access: StackAccess[], values: Record<string, string>, errors: Record<string, string>): Preview[] {
  const out: Preview[] = [];
  for (const a of access) {
    if (!a.domain) continue;
    const d = (values[a.domain] ?? '').trim().toLowerCase();
    if (!d || errors[a.domain]) continue;
    const scheme = a.tls && values[a.tls] ? 'https' : 'http';
    const path = a.path && !a.path.includes('{{') ? a.path : '';
    out.push({ label: a.label, url: `${scheme}://${d}${path}`, noOpen: !!a.noOpen });
  }
  return out;
}

export interface Advice {
  tone: 'info' | 'warn';
  text: string;
}

const distinct = (xs: string[]) => [...new Set(xs)];

/** What to do with DNS for the domains given, from where the cluster's ingress listens. */
export function dnsAdvice(o: StackClusterOptions, domains: number): Advice[] {
  const these = domains === 1 ? 'this domain' : 'these domains';
  const pub = o.ingressAddresses.filter((a) => !a.private);
  const priv = o.ingressAddresses.filter((a) => a.private);
  if (pub.length) {
    const addrs = distinct(pub.map((a) => a.address)).join(', ');
    const svcs = distinct(pub.map((a) => a.service)).join(', ');
    return [{ tone: 'info', text: `Point the DNS of ${these} (an A record, or a CNAME for a host name) at ${addrs} (${svcs}).` }];
  }
  if (priv.length) {
    const addrs = distinct(priv.map((a) => a.address)).join(', ');
    let how = `Point the DNS of ${these} at the public IP of one of those nodes, or of the load balancer in front of them, and open ports 80 and 443 to it (port 80 also lets Let's Encrypt check the domain).`;
    const nodes = distinct(o.nodeAddresses);
    if (nodes.length) how += ` The nodes report the public addresses ${nodes.join(', ')}.`;
    else if (o.apiServerHost) how += ` Tarnwick reaches this cluster at ${o.apiServerHost}, probably the public IP of a node: try it first.`;
    return [
      { tone: 'warn', text: `The ingress controller listens on ${addrs}: private addresses, which the internet cannot reach. k3s gives the nodes' internal addresses this way.` },
      { tone: 'info', text: how },
    ];
  }
  return [{ tone: 'info', text: `Point the DNS of ${these} at the public address of the cluster's ingress controller, or of its nodes, with ports 80 and 443 open.` }];
}

/** Why Run cannot go yet, or '' when it can. */
export function runBlocked(plan: StackPlan | null): string {
  if (!plan) return 'planning';
  if (Object.keys(plan.fieldErrors ?? {}).length) return 'settings';
  if (plan.helmMissing) return 'helm';
  if (plan.components.some((c) => c.error)) return 'component';
  return '';
}

export function stepProgress(job: StackJob): { done: number; count: number; text: string } {
  const count = job.steps.length;
  const done = job.steps.filter((s) => s.status === 'done' || s.status === 'skipped').length;
  const running = job.steps.find((s) => s.status === 'running');
  const text = `Step ${Math.min(done + 1, count)} of ${count}${running ? `: ${running.title}` : ''}`;
  return { done, count, text };
}

/** An address without its scheme, as links show it. */
export function bareAddress(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
}

/** The access pages offered, with their index in the template: not noOpen, or named by a link. */
export function offeredPages(access: StackAccess[], links: { label: string }[]): { page: StackAccess; index: number }[] {
  return access
    .map((page, index) => ({ page, index }))
    .filter(({ page }) => !page.noOpen || links.some((l) => l.label === page.label));
}

/** What the end of a job says in a toast, or null for none (cancelled, still running). */
export function endToast(job: StackJob): { ok: boolean; title: string; detail?: string } | null {
  if (job.state === 'done') {
    return { ok: true, title: job.action === 'uninstall' ? `${job.name} removed from ${job.namespace}` : `${job.name} installed in ${job.namespace}` };
  }
  if (job.state === 'failed') return { ok: false, title: `${job.name} failed in ${job.namespace}`, detail: job.error ?? '' };
  return null;
}
