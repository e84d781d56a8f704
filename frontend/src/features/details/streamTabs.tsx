// The bodies of the tabs whose views come with their own areas (logs, shell, map, runbook list),
// in one place.
import type { KObj } from '../../lib/k8s/types';
import type { DetailEntry } from '../../lib/store';
import { RunbooksTab } from '../runbooks/RunbookViews';
import { LogsTab } from '../streams/LogsTab';
import { MapTab } from '../map/MapTab';
import { ShellTab } from '../streams/ShellTab';
import type { RunbookInfo } from './useRunbooks';

interface StreamProps {
  cluster: string;
  entry: DetailEntry;
  object: KObj;
}

export function LogsTabBody(p: StreamProps) {
  return <LogsTab {...p} />;
}

export function ShellTabBody(p: StreamProps) {
  return <ShellTab {...p} />;
}

export function MapTabBody(p: StreamProps) {
  return <MapTab {...p} />;
}

export function RunbooksTabBody({ cluster, entry, runbooks }: StreamProps & { runbooks: RunbookInfo[] }) {
  return (
    <div className="tab-pad">
      <RunbooksTab cluster={cluster} namespace={entry.namespace} kind={entry.kind} name={entry.name} runbooks={runbooks} />
    </div>
  );
}
