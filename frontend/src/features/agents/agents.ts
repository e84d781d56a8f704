// What the agents views show, without React: the countdown, the production gate, the
// button's tooltip, the set-up snippets and the badge tones.
import type { ApprovalRequest } from '../../lib/approvals';
import type { Cluster } from '../../lib/records';
import type { Tone } from '../../lib/k8s/types';

export interface AgentInfo {
  enabled: boolean;
  running: boolean;
  error?: string;
  url: string;
  token: string;
  command: string;
  args: string[];
  configPath: string;
}

export interface AgentActivity {
  time: string;
  client: string;
  tool: string;
  cluster?: string;
  detail?: string;
  outcome: string;
}

/** "4:59": whole minutes, a colon and two-digit seconds; nothing below 0:00. */
export function countdown(msLeft: number): string {
  const s = Math.max(0, Math.floor(msLeft / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function footerText(others: number, msLeft: number): string {
  return `${others > 0 ? `${others} more waiting · ` : ''}expires in ${countdown(msLeft)}`;
}

/** Production clusters take a change only once their exact name is typed. */
export function canApprove(r: Pick<ApprovalRequest, 'production' | 'clusterName'>, typed: string): boolean {
  return !r.production || typed.trim() === r.clusterName;
}

export function waitingTooltip(n: number): string {
  return n > 0 ? `${n} change${n === 1 ? '' : 's'} waiting for your approval` : 'AI agents (MCP)';
}

export const actionTone = (action: string): Tone => (action === 'create' ? 'ok' : action === 'unchanged' ? 'muted' : 'info');

export const outcomeTone = (outcome: string): Tone =>
  outcome === 'ok' || outcome === 'approved' ? 'ok' : outcome === 'rejected' || outcome === 'expired' ? 'warn' : 'bad';

/** One command-line item for a POSIX shell, in double quotes only when it needs them. */
export function shellQuote(item: string): string {
  if (!/[\s"'$]/.test(item)) return item;
  return `"${item.replace(/["\\$`]/g, (c) => `\\${c}`)}"`;
}

export type SetupTab = 'claude' | 'claude-stdio' | 'json' | 'codex';

export const setupTabs: { id: SetupTab; label: string }[] = [
  { id: 'claude', label: 'Claude Code' },
  { id: 'claude-stdio', label: 'Claude Code (stdio)' },
  { id: 'json', label: 'Cursor / Claude Desktop' },
  { id: 'codex', label: 'Codex' },
];

export const setupNotes: Record<SetupTab, string> = {
  claude: 'Run in a terminal. Claude Code connects over HTTP with the token.',
  'claude-stdio': "Or let Claude Code start Tarnwick's bridge, which reads the token from Tarnwick's data folder.",
  json: 'For Cursor (~/.cursor/mcp.json), Claude Desktop (claude_desktop_config.json) and other clients that start servers as processes.',
  codex: 'For Codex, in ~/.codex/config.toml.',
};

export const MASK = '••••••••';

/** The set-up text of a tab; the token stands (masked unless shown) only in the "claude" one. */
export function snippet(info: Pick<AgentInfo, 'url' | 'token' | 'command' | 'args'>, tab: SetupTab, showToken: boolean): string {
  const args = info.args ?? [];
  switch (tab) {
    case 'claude':
      return `claude mcp add --transport http tarnwick ${info.url} \\\n  --header "Authorization: Bearer ${showToken ? info.token : MASK}"`;
    case 'claude-stdio':
      return `claude mcp add tarnwick -- ${[info.command, ...args].map(shellQuote).join(' ')}`;
    case 'json':
      return JSON.stringify({ mcpServers: { tarnwick: { command: info.command, args } } }, null, 2);
    case 'codex':
      return `[mcp_servers.tarnwick]\ncommand = ${JSON.stringify(info.command)}\nargs = ${JSON.stringify(args)}`;
  }
}

export function statusLine(info: Pick<AgentInfo, 'enabled' | 'running' | 'error' | 'url'>): string {
  if (!info.enabled) return 'Off: no agent can reach your clusters through Tarnwick';
  if (info.running) return `Listening on ${info.url}, for this computer only`;
  return info.error || 'Starting…';
}

/**
 * The clusters of the access section: every cluster not hidden, and a hidden one while it is
 * still shared, so that sharing never goes out of sight.
 */
export function accessRows(clusters: Cluster[]): Cluster[] {
  return clusters.filter((c) => !c.hidden || !!c.agent);
}

export const ACTIVITY_ROWS = 60;
