// What the assistant panel shows, without React: the chat's turns and how streamed events fold
// into them, the view sent with a message, the token line, tool labels and the settings form's
// readiness.
import { modLabel } from '../../lib/clusters';
import type { AppStore } from '../../lib/store';

export interface ChatEvent {
  type: 'text' | 'thinking' | 'tool_start' | 'tool_end' | 'note' | 'done';
  text?: string;
  tool?: string;
  toolId?: string;
  input?: string;
  isError?: boolean;
  write?: boolean;
  inputTokens?: number;
  cachedTokens?: number;
  outputTokens?: number;
}

export type Part =
  | { kind: 'text'; text: string }
  | { kind: 'thinking'; text: string }
  | { kind: 'tool'; id: string; tool: string; input: string; status: 'running' | 'ok' | 'error'; result: string; write: boolean }
  | { kind: 'note'; text: string; error: boolean };

export type ToolPart = Extract<Part, { kind: 'tool' }>;

export interface Tokens {
  input: number;
  cached: number;
  output: number;
}

export interface UserTurn {
  role: 'user';
  text: string;
  view: string;
}

export interface AssistantTurn {
  role: 'assistant';
  parts: Part[];
  done: boolean;
  tokens?: Tokens;
  error?: string;
}

export type Turn = UserTurn | AssistantTurn;

export interface ChatSummary {
  id: string;
  title: string;
  updated: string;
}

export interface AssistantSettings {
  provider: string;
  endpoint: string;
  deployment: string;
  fallback: string;
  effort: string;
  project?: string;
  region?: string;
}

export interface AssistantInfo {
  settings: AssistantSettings;
  hasKey: boolean;
  configured: boolean;
  google?: string;
  googleError?: string;
}

export interface ChatView {
  cluster?: string;
  namespace?: string;
  kind?: string;
  name?: string;
  section?: string;
}

// The pieces a streamed text or thinking part was made of, in order, shared by its versions. A
// long answer's text is only joined pieces, and reading it whole would copy it each time; the
// panel reads the pieces it has not drawn yet instead.
const pieceLogs = new WeakMap<Part, string[]>();

/** The pieces of a part that was streamed, or nothing for one read back whole. */
export const piecesOf = (p: Part): readonly string[] | undefined => pieceLogs.get(p);

/** The assistant's turn with one more streamed event folded in; the turn given is left as it is. */
export function fold(turn: AssistantTurn, ev: ChatEvent): AssistantTurn {
  const parts = turn.parts;
  switch (ev.type) {
    case 'text':
    case 'thinking': {
      const last = parts[parts.length - 1];
      const text = ev.text ?? '';
      if (last && last.kind === ev.type) {
        const log = pieceLogs.get(last) ?? [last.text];
        log.push(text);
        const next: Part = { kind: ev.type, text: last.text + text };
        pieceLogs.set(next, log);
        return { ...turn, parts: [...parts.slice(0, -1), next] };
      }
      const next: Part = { kind: ev.type, text };
      pieceLogs.set(next, [text]);
      return { ...turn, parts: [...parts, next] };
    }
    case 'tool_start':
      return {
        ...turn,
        parts: [...parts, { kind: 'tool', id: ev.toolId ?? '', tool: ev.tool ?? '', input: '', status: 'running', result: '', write: !!ev.write }],
      };
    case 'tool_end': {
      const id = ev.toolId ?? '';
      const ended: ToolPart = {
        kind: 'tool', id, tool: ev.tool ?? '', input: ev.input ?? '', status: ev.isError ? 'error' : 'ok', result: ev.text ?? '', write: !!ev.write,
      };
      const at = parts.findIndex((p) => p.kind === 'tool' && p.id === id);
      if (at < 0) return { ...turn, parts: [...parts, ended] };
      const next = parts.slice();
      next[at] = ended;
      return { ...turn, parts: next };
    }
    case 'note':
      return { ...turn, parts: [...parts, { kind: 'note', text: ev.text ?? '', error: !!ev.isError }] };
    case 'done':
      return { ...turn, done: true, tokens: { input: ev.inputTokens ?? 0, cached: ev.cachedTokens ?? 0, output: ev.outputTokens ?? 0 } };
    default:
      return turn;
  }
}

/** The end of every exchange: the turn is done and tools that never ended were stopped. */
export function finish(turn: AssistantTurn, error?: string): AssistantTurn {
  // The pieces are only for drawing while the text grows; an ended turn's text is all there is.
  for (const p of turn.parts) pieceLogs.delete(p);
  const parts = turn.parts.map((p) => (p.kind === 'tool' && p.status === 'running' ? { ...p, status: 'error' as const, result: 'stopped' } : p));
  const t: AssistantTurn = { ...turn, parts, done: true };
  if (error !== undefined) t.error = error;
  return t;
}

const turnTexts = new WeakMap<Turn, string>();

/** The turns as JSON; a finished turn is written once and its text kept for the next save. */
export function turnsJSON(turns: Turn[]): string {
  const out: string[] = [];
  for (const t of turns) {
    let j = turnTexts.get(t);
    if (j === undefined) {
      j = JSON.stringify(t);
      if (t.role === 'user' || t.done) turnTexts.set(t, j);
    }
    out.push(j);
  }
  return `[${out.join(',')}]`;
}

// Strings this long are escaped in slices, with a pause after each slice of this many ms, so a
// long chat is written for saving without holding the page in one long piece of work.
const LONG = 1 << 14;
const SLICE_MS = 6;

type Plan = (string | { long: string })[];

/** Writes v as JSON.stringify does, long strings left in place; false when it writes nothing. */
function plan(v: unknown, out: Plan): boolean {
  if (typeof v === 'string') {
    out.push(v.length >= LONG ? { long: v } : JSON.stringify(v));
    return true;
  }
  if (v === null || typeof v !== 'object') {
    const s = JSON.stringify(v);
    if (s === undefined) return false;
    out.push(s);
    return true;
  }
  const j = (v as { toJSON?: () => unknown }).toJSON;
  if (typeof j === 'function') return plan(j.call(v), out);
  if (Array.isArray(v)) {
    out.push('[');
    v.forEach((x, i) => {
      if (i) out.push(',');
      if (!plan(x, out)) out.push('null');
    });
    out.push(']');
    return true;
  }
  out.push('{');
  let first = true;
  for (const k of Object.keys(v)) {
    const mark = out.length;
    out.push(first ? '' : ',', JSON.stringify(k), ':');
    if (plan((v as Record<string, unknown>)[k], out)) first = false;
    else out.length = mark;
  }
  out.push('}');
  return true;
}

/** What a JSON string holding s has between its quotes. */
const inString = (s: string) => JSON.stringify(s).slice(1, -1);

const nextTask = () => new Promise<void>((r) => setTimeout(r, 0));

const turnStrings = new WeakMap<Turn, string>();

/**
 * The turns' JSON (as turnsJSON writes it) written as a JSON string, the way a call carries it,
 * a slice at a time with a pause between; a finished turn is written once and kept.
 */
export async function turnsString(turns: Turn[], pause: () => Promise<void> = nextTask): Promise<string> {
  let start = performance.now();
  const breathe = async () => {
    if (performance.now() - start < SLICE_MS) return;
    await pause();
    start = performance.now();
  };
  // The turns are added, not joined: each save of a long chat then copies it once fewer.
  let out = '';
  for (const t of turns) {
    let w = turnStrings.get(t);
    if (w === undefined) {
      const p: Plan = [];
      plan(t, p);
      const pieces: string[] = [];
      let small = '';
      for (const x of p) {
        if (typeof x === 'string') {
          small += x;
          continue;
        }
        pieces.push(inString(small), '\\"');
        small = '';
        for (let i = 0; i < x.long.length; ) {
          let to = Math.min(x.long.length, i + LONG);
          // A surrogate pair is never cut: each half alone would be written as an escape.
          const c = x.long.charCodeAt(to - 1);
          if (to < x.long.length && c >= 0xd800 && c <= 0xdbff) to--;
          pieces.push(inString(inString(x.long.slice(i, to))));
          i = to;
          await breathe();
        }
        pieces.push('\\"');
      }
      pieces.push(inString(small));
      w = pieces.join('');
      if (t.role === 'user' || t.done) turnStrings.set(t, w);
    }
    out = out ? `${out},${w}` : w;
    await breathe();
  }
  return `"[${out}]"`;
}

/** Turns read back from a saved chat: a list, with every assistant turn done. */
export function reopened(value: unknown): Turn[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((t): t is Turn => !!t && typeof t === 'object' && ((t as Turn).role === 'user' || (t as Turn).role === 'assistant'))
    .map((t) => (t.role === 'assistant' ? { ...t, parts: Array.isArray(t.parts) ? t.parts : [], done: true } : t));
}

/** What the user is looking at, and its label, from the app store at the moment of sending. */
export function viewOf(app: Pick<AppStore, 'active' | 'clusters' | 'views'>): { view: ChatView; label: string } {
  if (!app.active) return { view: {}, label: 'All clusters' };
  const c = app.clusters.find((x) => x.id === app.active);
  const v = app.views[app.active];
  const view: ChatView = { cluster: app.active };
  if (v?.namespace) view.namespace = v.namespace;
  if (v?.section) view.section = v.section;
  const parts = [c?.name ?? app.active, v?.namespace || 'all namespaces'];
  const top = v?.details[v.details.length - 1];
  if (top) {
    view.kind = top.kind;
    view.name = top.namespace ? `${top.namespace}/${top.name}` : top.name;
    parts.push(`${top.kind} ${top.name}`);
  }
  return { view, label: parts.join(' · ') };
}

const thousands = (n: number) => `${(n / 1000).toFixed(1)}k`;

/** "12.0k in (50% cached) · 0.8k out"; nothing without input. */
export function tokenLine(t: Tokens | undefined): string {
  if (!t || !(t.input > 0)) return '';
  const cached = t.cached > 0 ? ` (${Math.round((t.cached / t.input) * 100)}% cached)` : '';
  return `${thousands(t.input)} in${cached} · ${thousands(t.output)} out`;
}

export const toolLabels: Record<string, string> = {
  cluster_overview: 'Looked at the cluster',
  helm_releases: 'Read Helm releases',
  list_clusters: 'Listed clusters',
  list_resources: 'Listed',
  get_resource: 'Read',
  get_logs: 'Read logs',
  get_events: 'Read events',
  get_changes: 'Read recent changes',
  incident_report: 'Gathered an incident report',
  search: 'Searched clusters',
  compare: 'Compared clusters',
  preview_impact: 'Checked the impact',
  apply_manifest: 'Apply',
  delete_resource: 'Delete',
  scale: 'Scale',
  restart: 'Restart',
};

export const toolLabel = (tool: string) => (Object.hasOwn(toolLabels, tool) ? toolLabels[tool] : tool);

/** The message box's rows: one per line of its text, from 2 to 8. */
export const boxRows = (text: string) => Math.min(8, Math.max(2, text.split('\n').length));

export const suggestions = [
  'Summarize the health of this cluster',
  'Which pods are failing, and why?',
  'What changed in the last hour?',
  'Check the object I have open',
];

export const READY_PLACEHOLDER = 'Ask anything about your clusters…  (Enter to send, Shift+Enter for a new line)';
export const SETUP_PLACEHOLDER = 'Set up the assistant first';

/** The key that opens the panel, as the platform writes it: "⌘J" or "Ctrl+J". */
export function toggleKey(platform?: string): string {
  const m = modLabel(platform);
  return m === '⌘' ? '⌘J' : `${m}+J`;
}

export interface SettingsForm {
  provider: string;
  endpoint: string;
  deployment: string;
  fallback: string;
  effort: string;
  project: string;
  region: string;
}

/** The form as the dialog starts it from the settings the back end returned. */
export function formOf(s: Partial<AssistantSettings> | undefined): SettingsForm {
  return {
    provider: s?.provider || 'foundry',
    endpoint: s?.endpoint ?? '',
    deployment: s?.deployment ?? '',
    fallback: s?.fallback ?? '',
    effort: s?.effort ?? '',
    project: s?.project ?? '',
    region: s?.region ?? '',
  };
}

/** Switching the provider: the endpoint belongs to the old one; Vertex AI starts in "global". */
export function switchProvider(f: SettingsForm, provider: string): SettingsForm {
  if (f.provider === provider) return f;
  const next = { ...f, provider, endpoint: '' };
  if (provider === 'vertex' && !next.region) next.region = 'global';
  return next;
}

/** Whether "Save and test" can run: Vertex AI without a known sign-in error, Foundry with a resource and a key. */
export function canTest(f: SettingsForm, hasKey: boolean, typedKey: string, googleError: string | undefined): boolean {
  if (f.provider === 'vertex') return !googleError;
  return f.endpoint.trim() !== '' && (hasKey || typedKey.trim() !== '');
}

export const efforts: { value: string; label: string }[] = [
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Medium' },
  { value: 'high', label: 'High (recommended)' },
  { value: 'xhigh', label: 'Extra high' },
  { value: 'max', label: 'Max' },
];

/** A version 4 UUID, also where the page is not a secure context. */
export function newChatId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
