// A cluster's Stacks section: what runs and is installed here, and the catalogue to run from.
import { Boxes, FolderOpen, Plus, RefreshCw, Search, TriangleAlert, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { flushSync } from 'react-dom';
import { Stacks, errorText } from '../../lib/api';
import type { Cluster } from '../../lib/records';
import { useApp, type View } from '../../lib/store';
import { toast } from '../../lib/toast';
import { EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { Button, IconButton } from '../../ui/Button';
import { Catalogue } from './Catalogue';
import { InCluster } from './InCluster';
import { installedCounts } from './logic';
import { starterText } from './starter';
import { loadCatalog, useStacks } from './store';
import type { InstalledStack } from './types';
import { useViewport } from './windowed';
import './stacks.css';

const INSTALLED_EVERY_MS = 20_000;
const NONE: InstalledStack[] = [];

function useInstalled(cluster: string) {
  const tick = useStacks((s) => s.installedTick);
  const [reload, setReload] = useState(0);
  const [installed, setInstalled] = useState<InstalledStack[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    const read = () =>
      Promise.resolve()
        .then(() => Stacks.installed(cluster))
        .then(
          (r: unknown) => {
            if (!live) return;
            // Drawn at once, as the catalogue's store is: the answer that comes first lays out
            // the top of the section, and the other is then drawn in its place rather than
            // drawn and moved away.
            flushSync(() => {
              setInstalled(Array.isArray(r) ? (r as InstalledStack[]) : []);
              setError('');
            });
          },
          (e: unknown) => live && setError(errorText(e)),
        );
    void read();
    const t = setInterval(read, INSTALLED_EVERY_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [cluster, tick, reload]);
  return { installed, error, again: useCallback(() => setReload((n) => n + 1), []) };
}

export function StacksSection({ cluster }: { cluster: Cluster; view: View }) {
  const catalog = useStacks((s) => s.catalog);
  const jobs = useStacks((s) => s.jobs);
  const [filter, setFilter] = useState('');
  const { installed, error, again } = useInstalled(cluster.id);
  const { body, content, viewport } = useViewport();
  const [unread, setUnread] = useState(false);

  useEffect(() => {
    let live = true;
    void loadCatalog().then((c) => live && setUnread(!c));
    return () => {
      live = false;
    };
  }, []);

  const reload = () => {
    void loadCatalog(true).then((c) => setUnread(!c));
    again();
  };
  const reveal = () => void Promise.resolve().then(() => Stacks.reveal()).catch((e: unknown) => toast.error('Could not open the folder', e));
  const newStack = () => useApp.getState().openDialog({ kind: 'stack-editor', text: starterText });

  const stacks = useMemo(() => catalog?.stacks ?? [], [catalog]);
  const installs = useMemo(() => installedCounts(installed ?? []), [installed]);
  const helmBar = catalog && !catalog.helmInstalled && stacks.some((s) => s.needsHelm);

  return (
    <div className="stacks-section">
      <header className="list-head">
        <Boxes size={18} aria-hidden />
        <div className="stacks-title">
          <h1 className="page-title">Stacks</h1>
          <span className="muted small">Ready-made sets of apps — logs, metrics, databases… — installed into a namespace in one go.</span>
        </div>
        <div className="grow" />
        <label className="filter">
          <Search size={13} aria-hidden />
          <input className="input" value={filter} placeholder="Filter stacks…" onChange={(e) => setFilter(e.target.value)} />
          {filter && <IconButton label="Clear" icon={X} size={12} onClick={() => setFilter('')} />}
        </label>
        <IconButton label="Open the folder of your stacks" icon={FolderOpen} onClick={reveal} />
        <Button size="sm" icon={RefreshCw} onClick={reload}>Reload</Button>
        <Button size="sm" variant="primary" icon={Plus} onClick={newStack}>New stack</Button>
      </header>
      {catalog && catalog.errors.length > 0 && (
        <div className="bar bar-warn stacks-errors">
          <TriangleAlert size={15} aria-hidden />
          <span className="bar-text">Some of your stacks could not be read: {catalog.errors.join(' · ')}</span>
        </div>
      )}
      {helmBar && (
        <div className="bar bar-warn stacks-helm">
          <TriangleAlert size={15} aria-hidden />
          <span className="bar-text">
            Stacks marked <b>Helm</b> install charts with the helm command, which is not installed: <code className="mono">sudo snap install helm --classic</code>. The others need nothing.
          </span>
        </div>
      )}
      <div className="stacks-body" ref={body}>
        <div className="stacks-content" ref={content}>
        {error ? (
          <ErrorBox title="Could not read the stacks of this cluster" message={error} action={<Button size="sm" onClick={again}>Retry</Button>} />
        ) : (
          <InCluster cluster={cluster} installed={installed ?? NONE} jobs={jobs} stacks={stacks} viewport={viewport} onChanged={again} />
        )}
        {catalog ? (
          <Catalogue cluster={cluster.id} stacks={stacks} filter={filter} installs={installs} viewport={viewport} />
        ) : unread ? (
          <EmptyState title="Could not read the stacks">Try Reload.</EmptyState>
        ) : (
          <div className="center"><Spinner /></div>
        )}
        </div>
      </div>
    </div>
  );
}
