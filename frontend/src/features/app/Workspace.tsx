import { X } from 'lucide-react';
import { selectCluster, selectView, useApp } from '../../lib/store';
import { IconButton } from '../../ui/Button';
import { Bars } from '../layout/Bars';
import { Sidebar } from '../layout/Sidebar';
import { CrashBoundary } from './CrashBoundary';
import { SectionSwitch } from './SectionSwitch';

function DetailsPanel() {
  const view = useApp(selectView)!;
  const close = useApp((s) => s.closeDetail);
  const top = view.details[view.details.length - 1];
  return (
    <aside className="details">
      <header className="details-head">
        <span className="muted">{top.kind}</span>
        <b className="selectable">{top.namespace ? `${top.namespace}/` : ''}{top.name}</b>
        <IconButton label="Close" icon={X} onClick={close} />
      </header>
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
