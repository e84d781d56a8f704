import { Search } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { modLabel } from '../../lib/clusters';
import { defByKey } from '../../lib/k8s/catalog';
import { useList } from '../../lib/k8s/lists';
import { pushLayer } from '../../lib/layers';
import { useNeighbours } from '../../lib/neighbours';
import { loadCatalog, useStacks } from '../stacks/store';
import { rank, type PaletteItem } from '../../lib/palette';
import { useApp } from '../../lib/store';
import { KeyHint } from '../../ui/bits';
import { useNamespaces } from '../layout/NamespacePicker';
import { buildItems } from './items';
import { paletteCommands } from '../plugins/points';
import { useContributions } from '../plugins/contributions';

const gvr = (k: string) => defByKey(k)!.gvr;

export function Palette({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const stacks = useStacks((s) => s.catalog?.stacks);
  const targets = useNeighbours((s) => s.targets);
  const ns = app.active ? (app.views[app.active]?.namespace ?? '') : '';
  const { names } = useNamespaces(app.active);
  const deployments = useList(app.active, gvr('deployments'), ns);
  const services = useList(app.active, gvr('services'), ns);
  const pods = useList(app.active, gvr('pods'), ns);
  const [q, setQ] = useState('');
  const [sel, setSel] = useState(0);
  const listRef = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => void loadCatalog(false, true), []);
  useEffect(() => pushLayer(() => close.current()), []);

  const commands = useContributions((s) => s.commands);
  const items = useMemo(
    () => [...buildItems({
      app, mod: modLabel(), namespaces: names, stacks: stacks ?? [], targets,
      objects: [{ def: 'deployments', items: deployments.items }, { def: 'services', items: services.items }, { def: 'pods', items: pods.items }],
    }), ...paletteCommands()],
    // The commands are read afresh with the page context.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [app, names, stacks, targets, deployments.items, services.items, pods.items, commands],
  );
  const text = q.trim();
  const search: PaletteItem = {
    id: 'search', group: 'Search', label: text ? `Search every cluster for “${text}”` : 'Search every cluster…', hint: modLabel() === '⌘' ? '⇧⌘F' : 'Ctrl⇧F',
    run: () => app.openDialog({ kind: 'search', query: text }),
  };
  const shown = useMemo(() => rank(items, q, search), [items, q, search.label]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => setSel(0), [q]);
  useEffect(() => {
    listRef.current?.querySelector(`[data-index="${sel}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [sel, shown]);

  const run = (it: PaletteItem | undefined) => {
    if (!it) return;
    onClose();
    it.run();
  };
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown') setSel((s) => Math.min(s + 1, shown.length - 1));
    else if (e.key === 'ArrowUp') setSel((s) => Math.max(s - 1, 0));
    else if (e.key === 'Enter') run(shown[sel]);
    else return;
    e.preventDefault();
  };

  return (
    <div className="backdrop palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="palette" role="dialog" aria-label="Command palette">
        <div className="palette-field">
          <Search size={15} aria-hidden />
          <input autoFocus value={q} onChange={(e) => setQ(e.target.value)} onKeyDown={onKey}
            placeholder="Switch cluster, go to a resource, pick a namespace, find a pod…" aria-label="Command" />
        </div>
        <div className="palette-list" ref={listRef} role="listbox">
          {shown.length === 0 && <div className="palette-empty muted">No matches</div>}
          {shown.map((it, i) => (
            <div key={it.id}>
              {(i === 0 || shown[i - 1].group !== it.group) && <div className="palette-group">{it.group}</div>}
              <div role="option" aria-selected={i === sel} data-index={i} className={i === sel ? 'palette-item selected' : 'palette-item'}
                onMouseMove={() => i !== sel && setSel(i)} onClick={() => run(it)}>
                <span className="palette-label">{it.label}</span>
                {it.hint && <span className="palette-hint faint">{it.hint}</span>}
              </div>
            </div>
          ))}
        </div>
        <div className="palette-foot faint">
          <KeyHint>↑↓</KeyHint> move <KeyHint>↵</KeyHint> open <KeyHint>esc</KeyHint> close
        </div>
      </div>
    </div>
  );
}
