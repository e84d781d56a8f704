import { X } from 'lucide-react';
import { selectCluster, selectView, useApp } from '../../lib/store';
import { IconButton } from '../../ui/Button';
import { Bars } from '../layout/Bars';
import { Sidebar } from '../layout/Sidebar';
import { useHints } from '../../lib/k8s/access';
import { useList } from '../../lib/k8s/lists';
import { YamlTab } from '../yaml/YamlTab';
import { CrashBoundary } from './CrashBoundary';
import { SectionSwitch } from './SectionSwitch';

function DetailsPanel() {
  const view = useApp(selectView)!;
  const cluster = useApp(selectCluster)!;
  const close = useApp((s) => s.closeDetail);
  const top = view.details[view.details.length - 1];
  const hints = useHints();
  // The live object from the shared list of its kind (the list view's own).
  const list = useList(top.tab === 'yaml' ? cluster.id : null, top.gvr, top.namespace && view.namespace ? top.namespace : '');
  const live = list.items.find((o) => o?.metadata?.name === top.name && (o?.metadata?.namespace ?? '') === top.namespace);
  return (
    <aside className="details">
      <header className="details-head">
        <span className="muted">{top.kind}</span>
        <b className="selectable">{top.namespace ? `${top.namespace}/` : ''}{top.name}</b>
        <IconButton label="Close" icon={X} onClick={close} />
      </header>
      {top.tab === 'yaml' && (
        <YamlTab cluster={cluster.id} entry={top} live={live} readOnly={cluster.readOnly}
          denied={!hints.can(cluster.id, 'update', top.gvr, top.namespace)} />
      )}
    </aside>
  );
}

export function Workspace() {
  const view = useApp(selectView);
  const cluster = useApp(selectCluster);
  if (!view || !cluster) return null;
  const top = view.details[view.details.length - 1];
  return (
    <div className="workspace">
      <Sidebar cluster={cluster} section={view.section} />
      <main className="content">
        <Bars cluster={cluster} />
        <div className="section">
          <CrashBoundary resetKey={view.section}>
            <SectionSwitch cluster={cluster} view={view} />
          </CrashBoundary>
        </div>
      </main>
      {top && (
        <CrashBoundary resetKey={top}>
          <DetailsPanel />
        </CrashBoundary>
      )}
    </div>
  );
}
