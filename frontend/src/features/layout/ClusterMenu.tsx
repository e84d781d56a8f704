import { EyeOff, RefreshCw, Settings, Trash2 } from 'lucide-react';
import { useState } from 'react';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { ContextMenu, type MenuItem } from '../../ui/ContextMenu';
import { hide, reconnect, remove } from './clusterActions';

export function clusterMenuItems(c: Cluster): MenuItem[] {
  return [
    { label: 'Settings…', icon: Settings, run: () => useApp.getState().openDialog({ kind: 'settings', cluster: c.id }) },
    { label: 'Reconnect', icon: RefreshCw, run: () => void reconnect(c) },
    { label: 'Hide', icon: EyeOff, separator: true, run: () => void hide(c) },
    { label: c.sourceKind === 'stored' ? 'Remove…' : 'Remove from app…', icon: Trash2, danger: true, run: () => void remove(c) },
  ];
}

/** State and element for a cluster menu opened at the pointer. */
export function useClusterMenu() {
  const [menu, setMenu] = useState<{ x: number; y: number; c: Cluster } | null>(null);
  const open = (c: Cluster, x: number, y: number) => setMenu({ c, x, y });
  const element = menu && <ContextMenu x={menu.x} y={menu.y} items={clusterMenuItems(menu.c)} onClose={() => setMenu(null)} />;
  return { open, element };
}
