import type { LucideIcon } from 'lucide-react';

export interface Tab {
  id: string;
  label: string;
  icon?: LucideIcon;
}

export function Tabs({ tabs, selected, onChange }: { tabs: Tab[]; selected: string; onChange: (id: string) => void }) {
  return (
    <div className="tabs" role="tablist">
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={t.id === selected}
          className={t.id === selected ? 'tab active' : 'tab'}
          onClick={() => onChange(t.id)}
        >
          {t.icon && <t.icon size={13} aria-hidden />}
          {t.label}
        </button>
      ))}
    </div>
  );
}
