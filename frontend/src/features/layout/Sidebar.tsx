import { BookOpen, ChevronDown, ChevronRight, History, LayoutDashboard, Layers3, Map, Ship } from 'lucide-react';
import { useMemo, useState } from 'react';
import { catalog, defByKey, groupOrder } from '../../lib/k8s/catalog';
import { crdDefinition } from '../../lib/k8s/custom';
import { useList } from '../../lib/k8s/lists';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { KindIcon } from '../../ui/Icon';
import { SidebarPlugins } from '../plugins/points';
import { groupOpen, readCollapsed, subgroupOpen, writeCollapsed, type Collapsed } from './sidebarState';

const fixed = [
  { key: 'overview', label: 'Overview', icon: LayoutDashboard },
  { key: 'changes', label: 'Changes', icon: History },
  { key: 'map', label: 'Map', icon: Map },
  { key: 'helm', label: 'Helm', icon: Ship },
  { key: 'stacks', label: 'Stacks', icon: Layers3 },
  { key: 'runbooks', label: 'Runbooks', icon: BookOpen },
];

function Entry({ k, label, icon, current }: { k: string; label: string; icon: React.ReactNode; current: string }) {
  const setSection = useApp((s) => s.setSection);
  return (
    <button type="button" className={k === current ? 'side-item active' : 'side-item'} aria-current={k === current ? 'page' : undefined} onClick={() => setSection(k)}>
      {icon}
      <span>{label}</span>
    </button>
  );
}

function GroupHead({ title, open, onClick, sub }: { title: string; open: boolean; onClick: () => void; sub?: boolean }) {
  return (
    <button type="button" className={sub ? 'side-group sub' : 'side-group'} aria-expanded={open} onClick={onClick}>
      {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
      <span>{title}</span>
    </button>
  );
}

export function Sidebar({ cluster, section }: { cluster: Cluster; section: string }) {
  const [collapsed, setCollapsed] = useState<Collapsed>(() => readCollapsed());
  const crds = useList(cluster.id, defByKey('crds')!.gvr);
  const crGroups = useMemo(() => {
    const by = new globalThis.Map<string, ReturnType<typeof crdDefinition>[]>();
    for (const crd of crds.items) {
      const d = crdDefinition(crd);
      by.set(d.group, [...(by.get(d.group) ?? []), d]);
    }
    return [...by.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([g, ds]) => [g, ds.sort((x, y) => x.title.localeCompare(y.title))] as const);
  }, [crds.items]);

  const flip = (key: string, value: boolean) => {
    const next = { ...collapsed, [key]: value };
    setCollapsed(next);
    writeCollapsed(next);
  };

  return (
    <nav className="sidebar" aria-label="Sections">
      {fixed.map((f) => (
        <Entry key={f.key} k={f.key} label={f.label} icon={<f.icon size={15} aria-hidden />} current={section} />
      ))}
      <SidebarPlugins section={section} open={groupOpen(collapsed, 'Plugins')} onFlip={() => flip('Plugins', groupOpen(collapsed, 'Plugins'))} Entry={Entry} />
      {groupOrder.map((g) => {
        const open = groupOpen(collapsed, g);
        return (
          <div key={g} className="side-section">
            <GroupHead title={g} open={open} onClick={() => flip(g, open)} />
            {open && catalog.filter((d) => d.group === g).map((d) => (
              <Entry key={d.key} k={d.key} label={d.title} icon={<KindIcon name={d.icon} />} current={section} />
            ))}
            {open && g === 'Custom Resources' && crGroups.map(([apiGroup, defs]) => {
              const subOpen = subgroupOpen(collapsed, apiGroup);
              return (
                <div key={apiGroup} className="side-sub">
                  <GroupHead sub title={apiGroup} open={subOpen} onClick={() => flip(`crd:${apiGroup}`, subOpen)} />
                  {subOpen && defs.map((d) => <Entry key={d.key} k={d.key} label={d.title} icon={<KindIcon name="puzzle" />} current={section} />)}
                </div>
              );
            })}
          </div>
        );
      })}
    </nav>
  );
}
