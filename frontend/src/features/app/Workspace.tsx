import { selectCluster, selectView, useApp } from '../../lib/store';
import { Bars } from '../layout/Bars';
import { Sidebar } from '../layout/Sidebar';
import { DetailsPanel } from '../details/DetailsPanel';
import { CrashBoundary } from './CrashBoundary';
import { SectionSwitch } from './SectionSwitch';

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
