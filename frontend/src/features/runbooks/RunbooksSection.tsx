import { BookOpen, Folder, Plus, Search, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Runbooks, errorText } from '../../lib/api';
import type { Cluster } from '../../lib/records';
import { useApp, type View } from '../../lib/store';
import { toast } from '../../lib/toast';
import { EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { Button, IconButton } from '../../ui/Button';
import { ContextMenu, type MenuItem } from '../../ui/ContextMenu';
import { RunbookArticle } from './RunbookViews';
import { searchRunbooks, targetsText, useRunbookCounter, type Runbook, type RunbookFolder } from './runbooks';

export function RunbooksSection({ cluster, view }: { cluster: Cluster; view: View }) {
  const { v, bump } = useRunbookCounter();
  const openDialog = useApp((s) => s.openDialog);
  const [list, setList] = useState<Runbook[] | null>(null);
  const [error, setError] = useState('');
  const [folder, setFolder] = useState<RunbookFolder | null>(null);
  const [q, setQ] = useState('');
  const [picked, setPicked] = useState('');
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);

  useEffect(() => {
    let live = true;
    Runbooks.list().then(
      (r: Runbook[]) => {
        if (!live) return;
        setList(Array.isArray(r) ? r : []);
        setError('');
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    Runbooks.folder().then((f: RunbookFolder) => live && setFolder(f), () => {});
    return () => {
      live = false;
    };
  }, [v]);

  const target = view.namespace ? { namespace: view.namespace } : {};
  const write = () => openDialog({ kind: 'runbook', target });
  const found = searchRunbooks(list ?? [], q);
  const selected = found.find((r) => r.id === picked) ?? found[0];

  const menuItems: MenuItem[] = [
    {
      label: 'Show in folder',
      run: () => void Runbooks.reveal().catch((e: unknown) => toast.error('Could not open the folder', e)),
    },
    {
      label: 'Choose another folder…',
      run: () =>
        void Runbooks.chooseFolder().then(
          (f: RunbookFolder) => {
            setFolder(f);
            bump();
          },
          (e: unknown) => toast.error('Could not use the folder', e),
        ),
    },
  ];
  if (folder && !folder.default) {
    menuItems.push({
      label: "Use the app's own folder",
      run: () =>
        void Runbooks.setFolder('').then(
          (f: RunbookFolder) => {
            setFolder(f);
            bump();
          },
          () => {},
        ),
    });
  }

  return (
    <div className="runbooks-section">
      <header className="list-head">
        <BookOpen size={18} aria-hidden />
        <h1 className="page-title">Runbooks</h1>
        {list ? <span className="muted small list-count">{found.length}</span> : <Spinner size={12} />}
        <div className="grow" />
        <label className="filter">
          <Search size={13} aria-hidden />
          <input className="input" value={q} placeholder="Find a runbook…" onChange={(e) => setQ(e.target.value)} />
          {q && <IconButton label="Clear" icon={X} size={12} onClick={() => setQ('')} />}
        </label>
        <Button size="sm" icon={Folder} title={folder?.path ?? ''} onClick={(e) => setMenu({ x: e.clientX - 120, y: e.clientY + 14 })}>
          Folder
        </Button>
        <Button size="sm" variant="primary" icon={Plus} onClick={write}>
          New runbook
        </Button>
      </header>
      {menu && <ContextMenu x={menu.x} y={menu.y} items={menuItems} onClose={() => setMenu(null)} />}
      {error ? (
        <ErrorBox title="Could not read the runbooks" message={error} />
      ) : list && list.length === 0 ? (
        <EmptyState icon={BookOpen} title="No runbooks yet">
          <p>
            A runbook is a note of what to check and do when something fails, with buttons for the app's actions. Tarnwick
            shows it with the objects it is for, and the assistant follows it.
          </p>
          <p>
            They are Markdown files in {folder && !folder.default ? <code>{folder.path}</code> : "the app's folder"}. Choose a
            folder in a git repository to share them with your team.
          </p>
          <Button variant="primary" onClick={write}>
            Write a runbook
          </Button>
        </EmptyState>
      ) : list ? (
        <div className="runbooks-panes">
          <nav className="runbooks-index">
            {found.map((r) => (
              <button key={r.id} type="button" className={r === selected ? 'runbook-item selected' : 'runbook-item'}
                aria-pressed={r === selected} onClick={() => setPicked(r.id)}>
                <b>{r.title}</b>
                <span className="muted small">{targetsText(r)}</span>
              </button>
            ))}
          </nav>
          <div className="runbooks-reader">
            {selected && <RunbookArticle runbook={selected} context={{ cluster: cluster.id, namespace: view.namespace }} />}
          </div>
        </div>
      ) : null}
    </div>
  );
}
