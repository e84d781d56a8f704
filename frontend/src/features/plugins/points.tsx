// Where the plugins' contributions show in the page's own views.
import { ChevronDown, ChevronRight } from 'lucide-react';
import { memo, useMemo, type ComponentType } from 'react';
import type { Cell, Column } from '../../lib/k8s/columns';
import type { GVR, KObj } from '../../lib/k8s/types';
import type { PaletteItem } from '../../lib/palette';
import type { MenuItem } from '../../ui/ContextMenu';
import { PluginBoundary, PluginView } from './Boundary';
import { useContributions, type ColumnItem, type ObjectItem, type Stored } from './contributions';
import { appliesTo, columnApplies, commandApplies, guarded, type ObjectContext, type PageContext } from './guard';
import { pageContext } from './pluginApi';

export const pageSection = (p: Stored) => `plugin:${p.key}`;
export const tabId = (t: Stored) => `plugin/${t.key}`;

/** A plugin's icon, which vanishes when it fails. */
export function PluginIcon({ item, size = 15 }: { item: Stored; size?: number }) {
  const I = item.icon as ComponentType<{ size?: number }> | undefined;
  if (!I || (typeof I !== 'function' && typeof I !== 'object')) return null;
  return (
    <PluginBoundary plugin={item.plugin} inline>
      <I size={size} aria-hidden />
    </PluginBoundary>
  );
}

export function SidebarPlugins({ section, open, onFlip, Entry }: {
  section: string; open: boolean; onFlip: () => void;
  Entry: ComponentType<{ k: string; label: string; icon: React.ReactNode; current: string }>;
}) {
  const pages = useContributions((s) => s.pages);
  if (pages.length === 0) return null;
  return (
    <div className="side-section" data-plugins>
      <button type="button" className="side-group" aria-expanded={open} onClick={onFlip}>
        {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
        <span>Plugins</span>
      </button>
      {open && pages.map((p) => (
        <Entry key={p.key} k={pageSection(p)} label={String(p.title ?? p.id)} icon={<PluginIcon item={p} />} current={section} />
      ))}
    </div>
  );
}

/** The page of a "plugin:" section, or null when it is no longer registered. */
export function PluginSection({ section, ctx }: { section: string; ctx: PageContext }) {
  const page = useContributions((s) => s.pages.find((p) => pageSection(p) === section));
  if (!page) return null;
  return (
    <div className="plugin-section" data-plugin-page={page.key}>
      <PluginView key={page.key} item={page} props={ctx} />
    </div>
  );
}

export function useObjectContext(cluster: string, gvr: GVR, kind: string, object: KObj | undefined): ObjectContext | null {
  return useMemo(() => (object ? { cluster, gvr, kind, object } : null), [cluster, gvr, kind, object]);
}

export function usePluginTabs(ctx: ObjectContext | null): ObjectItem[] {
  const tabs = useContributions((s) => s.detailsTabs);
  return useMemo(() => (ctx ? tabs.filter((t) => appliesTo(t, ctx)) : []), [tabs, ctx]);
}

export function PluginTabBody({ tab, ctx }: { tab: string; ctx: ObjectContext }) {
  const t = useContributions((s) => s.detailsTabs.find((x) => tabId(x) === tab));
  if (!t) return null;
  return <div className="tab-pad plugin-tab"><PluginView key={t.key} item={t} props={ctx} /></div>;
}

export function PluginDetailsSections({ ctx }: { ctx: ObjectContext }) {
  const all = useContributions((s) => s.detailsSections);
  const shown = all.filter((x) => appliesTo(x, ctx));
  return (
    <>
      {shown.map((x) => (
        <section key={x.key} className="card plugin-card" data-plugin-section={x.key}>
          <header className="card-head"><span className="card-title">{String(x.title ?? '')}</span></header>
          <div className="card-body"><PluginView item={x} props={ctx} /></div>
        </section>
      ))}
    </>
  );
}

function iconOf(item: Stored): MenuItem['icon'] {
  if (!item.icon) return undefined;
  const I = ({ size }: { size?: number }) => <PluginIcon item={item} size={size} />;
  return I as unknown as MenuItem['icon'];
}

/** The object menu's plugin actions. */
export function pluginActions(ctx: ObjectContext): MenuItem[] {
  const actions = useContributions.getState().actions;
  const out: MenuItem[] = [];
  for (const a of actions) {
    if (!appliesTo(a, ctx)) continue;
    out.push({ label: String(a.label ?? a.id), icon: iconOf(a), danger: !!a.danger, run: () => void a.run(ctx), separator: out.length === 0 });
  }
  return out;
}

const cellOf = (v: unknown): Cell => (v === null || v === undefined ? '' : typeof v === 'object' ? (v as Cell) : String(v));

function asColumn(c: ColumnItem): Column {
  const value = (o: KObj) => {
    if (typeof c.value !== 'function') return '';
    const v = guarded(c.plugin, '' as unknown, () => c.value!(o));
    return typeof v === 'number' ? v : v === null || v === undefined ? '' : String(v);
  };
  return {
    id: `plugin/${c.key}`,
    title: String(c.title ?? c.id),
    width: typeof c.width === 'string' && c.width ? c.width : typeof c.width === 'number' ? `${c.width}px` : 'minmax(100px, 1fr)',
    align: c.align === 'right' ? 'right' : undefined,
    mono: !!c.mono,
    value,
    render: (o: KObj) => {
      if (typeof c.render === 'function') return cellOf(guarded(c.plugin, '' as unknown, () => c.render!(o)));
      return cellOf(value(o));
    },
  };
}

/** The plugin columns of a kind's list, made once per registration. */
export function usePluginColumns(kind: string): Column[] {
  const cols = useContributions((s) => s.columns);
  return useMemo(() => cols.filter((c) => columnApplies(c, kind)).map((c) => asColumn(c as ColumnItem)), [cols, kind]);
}

/** Puts plugin columns before a list's last column. */
export function withPluginColumns(cols: Column[], plugin: Column[]): Column[] {
  if (plugin.length === 0) return cols;
  const out = cols.slice();
  out.splice(Math.max(0, out.length - 1), 0, ...plugin);
  return out;
}

export function paletteCommands(): PaletteItem[] {
  const ctx = pageContext();
  return useContributions.getState().commands
    .filter((c) => commandApplies(c, ctx))
    .map((c) => ({
      id: `plugin:${c.key}`,
      group: 'Plugins',
      label: String(c.label ?? c.id),
      words: Array.isArray(c.keywords) ? c.keywords.join(' ') : typeof c.keywords === 'string' ? c.keywords : undefined,
      run: () => void c.run(pageContext()),
    }));
}

export const TitleBarItems = memo(function TitleBarItems() {
  const items = useContributions((s) => s.titleBar);
  return (
    <>
      {items.map((t) => (
        <span key={t.key} className="tb-plugin" data-plugin-item={t.key}><PluginView item={t} inline /></span>
      ))}
    </>
  );
});

export function OverviewCards({ ctx }: { ctx: PageContext }) {
  const cards = useContributions((s) => s.overviewCards);
  return (
    <>
      {cards.map((c) => (
        <section key={c.key} className={c.wide ? 'card card-wide plugin-card' : 'card plugin-card'} data-plugin-card={c.key}>
          <header className="card-head"><span className="card-title">{String(c.title ?? '')}</span></header>
          <div className="card-body"><PluginView item={c} props={ctx} /></div>
        </section>
      ))}
    </>
  );
}
