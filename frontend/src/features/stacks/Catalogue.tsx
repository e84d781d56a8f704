// The catalogue of a cluster's Stacks section: category tabs, the filter's matches as cards, a menu each.
import { Ellipsis, Play } from 'lucide-react';
import { memo, useCallback, useMemo, useState } from 'react';
import { useApp } from '../../lib/store';
import { Badge, EmptyState } from '../../ui/bits';
import { Button, IconButton } from '../../ui/Button';
import { ContextMenu, type MenuItem } from '../../ui/ContextMenu';
import { Tabs } from '../../ui/Tabs';
import { deleteStack, duplicateStack, runStack } from './flows';
import { CategoryIcon } from './icons';
import { byCategory, categories, chipText, chipTitle, hasDomain, matchesFilter } from './logic';
import type { Stack } from './types';
import { Windowed, type Viewport } from './windowed';

function menuItems(cluster: string, s: Stack): MenuItem[] {
  const open = useApp.getState().openDialog;
  const user = s.source === 'user';
  const items: MenuItem[] = [
    { label: 'Run…', run: () => runStack(cluster, s.id) },
    user
      ? { label: 'Edit', run: () => open({ kind: 'stack-editor', id: s.id }) }
      : { label: 'View definition', run: () => open({ kind: 'stack-editor', id: s.id, readOnly: true }) },
    { label: 'Duplicate as my stack', run: () => void duplicateStack(s.id) },
  ];
  if (user) items.push({ label: 'Delete', danger: true, separator: true, run: () => void deleteStack(s) });
  return items;
}

// The grid's tracks, as the stylesheet sets them: at least this wide, this far apart.
const CARD_MIN_PX = 300;
const CARD_GAP_PX = 10;
const CARD_ROW_PX = 170;

/** How many cards a row of the grid holds in a width, as repeat(auto-fill, minmax(…)) makes it. */
export function cardColumns(width: number): number {
  return Math.max(1, Math.floor((width + CARD_GAP_PX) / (CARD_MIN_PX + CARD_GAP_PX)));
}

type OnMenu = (x: number, y: number, s: Stack) => void;

// Drawn again only when its own stack or count changes: the installs arrive after the catalogue.
const StackCard = memo(function StackCard({ cluster, s, installs, onMenu }: { cluster: string; s: Stack; installs: number; onMenu: OnMenu }) {
  return (
    <article className="stack-card" data-stack={s.id} onContextMenu={(e) => (e.preventDefault(), onMenu(e.clientX, e.clientY, s))}>
      <header className="stack-card-head">
        <CategoryIcon category={s.category} size={18} />
        <span className="stack-card-title">
          <b title={s.name}>{s.name}</b>
          <span className="muted small">{s.category}</span>
        </span>
        <span className="stack-badges">
          {s.source === 'user' && <Badge tone="info">Yours</Badge>}
          {s.needsHelm && <Badge>Helm</Badge>}
          {hasDomain(s) && <Badge>Domain</Badge>}
          {installs > 0 && <Badge tone="ok">{installs > 1 ? `Installed ×${installs}` : 'Installed'}</Badge>}
        </span>
        <IconButton label="More" icon={Ellipsis} onClick={(e) => onMenu(e.clientX, e.clientY + 10, s)} />
      </header>
      {s.description && <p className="stack-card-text">{s.description}</p>}
      <span className="chips">
        {s.components.map((c) => (
          <span key={c.name} className="chip" title={chipTitle(c)}>{chipText(c.title || c.name)}</span>
        ))}
      </span>
      <footer className="stack-card-foot">
        {s.requires && <span className="muted small">{s.requires}</span>}
        <span className="grow" />
        <Button size="sm" variant="primary" icon={Play} onClick={() => runStack(cluster, s.id)}>Run</Button>
      </footer>
    </article>
  );
});

// One row of the grid: a grid of its own with the same tracks, so it lays out as the whole did.
const CardRow = memo(function CardRow({ cluster, row, installs, onMenu }: { cluster: string; row: Stack[]; installs: Map<string, number>; onMenu: OnMenu }) {
  return (
    <div className="stack-cards">
      {row.map((s) => (
        <StackCard key={s.id} cluster={cluster} s={s} installs={installs.get(s.id) ?? 0} onMenu={onMenu} />
      ))}
    </div>
  );
});

export function Catalogue({ cluster, stacks, filter, installs, viewport }: {
  cluster: string;
  stacks: Stack[];
  filter: string;
  installs: Map<string, number>;
  viewport: Viewport;
}) {
  const [tab, setTab] = useState('all');
  const [menu, setMenu] = useState<{ x: number; y: number; s: Stack } | null>(null);
  const cats = useMemo(() => categories(stacks), [stacks]);
  const ordered = useMemo(() => byCategory(stacks), [stacks]);
  const current = cats.includes(tab) ? tab : 'all';
  const shown = useMemo(
    () => ordered.filter((s) => (current === 'all' || s.category === current) && matchesFilter(s, filter)),
    [ordered, current, filter],
  );
  const onMenu = useCallback<OnMenu>((x, y, s) => setMenu({ x, y, s }), []);
  const cols = cardColumns(viewport.width);
  const rows = useMemo(() => {
    const out: Stack[][] = [];
    for (let i = 0; i < shown.length; i += cols) out.push(shown.slice(i, i + cols));
    return out;
  }, [shown, cols]);
  const keys = useMemo(() => rows.map((r) => `${cols} ${r.map((s) => s.id).join(' ')}`), [rows, cols]);
  return (
    <section className="stacks-catalogue">
      <Tabs tabs={[{ id: 'all', label: 'All' }, ...cats.map((c) => ({ id: c, label: c }))]} selected={current} onChange={setTab} />
      {shown.length ? (
        <Windowed viewport={viewport} keys={keys} estimate={CARD_ROW_PX} gap={CARD_GAP_PX}
          block={(i) => <CardRow key={keys[i]} cluster={cluster} row={rows[i]} installs={installs} onMenu={onMenu} />} />
      ) : (
        <EmptyState title="No stack matches">
          Make your own with <b>New stack</b>.
        </EmptyState>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems(cluster, menu.s)} onClose={() => setMenu(null)} />}
    </section>
  );
}
