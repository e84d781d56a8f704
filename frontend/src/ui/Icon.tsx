import {
  Activity, Archive, Box, Clock, Copy, Database, FileText, Folder, Gauge, Globe, HardDrive, KeyRound,
  Layers, Link, Network, Play, Puzzle, Rows3, Scroll, Server, Shield, ShieldCheck, User, Waypoints,
  type LucideIcon,
} from 'lucide-react';

// Icons named by the resource catalogue.
const icons: Record<string, LucideIcon> = {
  activity: Activity, archive: Archive, box: Box, clock: Clock, copy: Copy, database: Database,
  'file-text': FileText, folder: Folder, gauge: Gauge, globe: Globe, 'hard-drive': HardDrive,
  'key-round': KeyRound, layers: Layers, link: Link, network: Network, play: Play, puzzle: Puzzle,
  rows: Rows3, scroll: Scroll, server: Server, shield: Shield, 'shield-check': ShieldCheck, user: User,
  waypoints: Waypoints,
};

export function KindIcon({ name, size = 15 }: { name: string; size?: number }) {
  const I = icons[name] ?? Puzzle;
  return <I size={size} aria-hidden />;
}
