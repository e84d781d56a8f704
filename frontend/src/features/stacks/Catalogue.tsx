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
import { useProgressive } from './progressive';
import { byCategory, categories, chipText, chipTitle, hasDomain, matchesFilter } from './logic';
import type { Stack } from './types';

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

const FIRST_CARDS = 36;

type OnMenu = (x: number, y: number, s: Stack) => void;

// Drawn again only when its own stack or count changes: the installs arrive after the catalogue.
const StackCard = memo(function StackCard({ cluster, s, installs, onMenu }: { cluster: string; s: Stack; installs: number; onMenu: OnMenu }) {
  return (
    <article className="stack-card" data-stack={s.id} onContextMenu={(e) => (e.preventDefault(), onMenu(e.clientX, e.clientY, s))}>
      <header className="stack-card-head">
        <CategoryIcon category={s.category} size={18} />
        <span className="stack-card-title">
          <b>{s.name}</b>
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

export function Catalogue({ cluster, stacks, filter, installs }: { cluster: string; stacks: Stack[]; filter: string; installs: Map<string, number> }) {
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
  const drawn = useProgressive(shown.length, FIRST_CARDS);
  return (
    <section className="stacks-catalogue">
      <Tabs tabs={[{ id: 'all', label: 'All' }, ...cats.map((c) => ({ id: c, label: c }))]} selected={current} onChange={setTab} />
      {shown.length ? (
        <div className="stack-cards">
          {shown.slice(0, drawn).map((s) => (
            <StackCard key={s.id} cluster={cluster} s={s} installs={installs.get(s.id) ?? 0} onMenu={onMenu} />
          ))}
        </div>
      ) : (
        <EmptyState title="No stack matches">
          Make your own with <b>New stack</b>.
        </EmptyState>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems(cluster, menu.s)} onClose={() => setMenu(null)} />}
    </section>
  );
}
