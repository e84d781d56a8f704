// Rules about clusters shared by the rail, home page, palette and bars.
import type { Cluster } from './records';

export const clusterColors = [
  '#3b82f6', '#8b5cf6', '#ec4899', '#ef4444', '#f97316', '#eab308', '#22c55e', '#14b8a6', '#06b6d4', '#64748b',
];

export function idHash(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0;
  return Math.abs(h);
}

export function clusterColor(c: Pick<Cluster, 'id' | 'color'>): string {
  return c.color || clusterColors[idHash(c.id) % clusterColors.length];
}

const eksArn = /^arn:aws:eks:[^:]+:\d+:cluster\/(.+)$/;
const gke = /^gke_[^_]+_[^_]+_(.+)$/;

export function shortName(name: string): string {
  return eksArn.exec(name)?.[1] ?? gke.exec(name)?.[1] ?? name;
}

export function initials(short: string): string {
  let rest = short;
  if (rest.startsWith('arn:aws:eks:') && rest.includes('/')) rest = rest.slice(rest.indexOf('/') + 1);
  else rest = rest.replace(/^gke_[^_]+_[^_]+_/, '');
  const pieces = rest.split(/[^\p{L}\p{N}]+/u).filter((p) => p !== '');
  if (pieces.length >= 2) return (firstChar(pieces[0]) + firstChar(pieces[1])).toUpperCase();
  return [...(pieces[0] ?? short)].slice(0, 2).join('').toUpperCase();
}

const firstChar = (s: string) => [...s][0] ?? '';

export function sourceLabel(c: Pick<Cluster, 'sourceKind' | 'source'>): string {
  switch (c.sourceKind) {
    case 'default':
      return 'kubeconfig';
    case 'file':
      return c.source.split(/[/\\]/).pop() ?? c.source;
    case 'stored':
      return 'added in app';
    case 'snapshot':
      return 'snapshot';
    default:
      return c.source;
  }
}

/** Whether the name and context say "production" as a word of their own. */
export function looksProduction(name: string, context: string): boolean {
  return /(?<![a-z])(?:prod|prd|production|live)(?![a-z])/i.test(`${name} ${context}`);
}

export function modLabel(platform = typeof navigator !== 'undefined' ? navigator.platform : ''): string {
  return platform.toLowerCase().includes('mac') ? '⌘' : 'Ctrl';
}

/** The rail's new order after dropping `from` on `to`: visible ids moved, hidden ids after. */
export function dropOrder(clusters: Cluster[], from: string, to: string): string[] | null {
  if (from === to) return null;
  const visible = clusters.filter((c) => !c.hidden).map((c) => c.id);
  const hidden = clusters.filter((c) => c.hidden).map((c) => c.id);
  const i = visible.indexOf(from);
  const j = visible.indexOf(to);
  if (i < 0 || j < 0) return null;
  visible.splice(i, 1);
  visible.splice(j, 0, from);
  return [...visible, ...hidden];
}
