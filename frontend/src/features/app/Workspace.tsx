import { selectCluster, selectView, useApp } from '../../lib/store';
import { Bars } from '../layout/Bars';
import { Sidebar } from '../layout/Sidebar';
import { DetailsPanel } from '../details/DetailsPanel';
import { CrashBoundary } from './CrashBoundary';
import { SectionSwitch } from './SectionSwitch';
import type { Cluster } from '../../lib/records';

function Section({ cluster }: { cluster: Cluster }) {
  const view = useApp(selectView);
  return view ? <SectionSwitch cluster={cluster} view={view} /> : null;
}

// Each part takes only what it shows from the view: a key typed in a list's filter draws the
// list again, not the whole workspace around it.
export function Workspace() {
  const section = useApp((s) => selectView(s)?.section);
  const top = useApp((s) => { const d = selectView(s)?.details; return d?.[d.length - 1]; });
  const cluster = useApp(selectCluster);
  if (section === undefined || !cluster) return null;
  return (
    <div className="workspace">
      <Sidebar cluster={cluster} section={section} />
      <main className="content">
        <Bars cluster={cluster} />
        <div className="section">
          <CrashBoundary resetKey={section}>
            <Section cluster={cluster} />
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
