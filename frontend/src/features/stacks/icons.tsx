import { Activity, Boxes, Database, GitBranch, MessagesSquare, Network, ScrollText, type LucideIcon } from 'lucide-react';

const known: Record<string, { icon: LucideIcon; color: string }> = {
  Logging: { icon: ScrollText, color: '#0d9488' },
  Monitoring: { icon: Activity, color: '#ea580c' },
  Database: { icon: Database, color: '#2563eb' },
  Messaging: { icon: MessagesSquare, color: '#9333ea' },
  Networking: { icon: Network, color: '#0891b2' },
  'CI/CD': { icon: GitBranch, color: '#db2777' },
};

export function CategoryIcon({ category, size = 16 }: { category: string; size?: number }) {
  const k = known[category] ?? { icon: Boxes, color: 'var(--muted)' };
  const I = k.icon;
  return (
    <span className="stack-icon" style={{ color: k.color, background: `color-mix(in srgb, ${k.color} 14%, transparent)` }} aria-hidden>
      <I size={size} />
    </span>
  );
}
