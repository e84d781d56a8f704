// The bodies of the tabs whose views come with their own areas (logs, shell, map, runbook list):
// one place to plug them in.
import type { KObj } from '../../lib/k8s/types';
import type { DetailEntry } from '../../lib/store';
import { EmptyState } from '../../ui/bits';
import { RunbooksTab } from '../runbooks/RunbookViews';
import { LogsTab } from '../streams/LogsTab';
import { ShellTab } from '../streams/ShellTab';
import type { RunbookInfo } from './useRunbooks';

interface StreamProps {
  cluster: string;
  entry: DetailEntry;
  object: KObj;
}

const Pending = ({ what }: { what: string }) => <EmptyState title={`${what} are not available in this build`} />;

export function LogsTabBody(p: StreamProps) {
  return <LogsTab {...p} />;
}

export function ShellTabBody(p: StreamProps) {
  return <ShellTab {...p} />;
}

export function MapTabBody(_: StreamProps) {
  return <Pending what="Maps" />;
}

export function RunbooksTabBody({ cluster, entry, runbooks }: StreamProps & { runbooks: RunbookInfo[] }) {
  return (
    <div className="tab-pad">
      <RunbooksTab cluster={cluster} namespace={entry.namespace} kind={entry.kind} name={entry.name} runbooks={runbooks} />
    </div>
  );
}
