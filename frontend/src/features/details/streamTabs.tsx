// The bodies of the tabs whose views come with their own areas: one place to plug them in.
import type { KObj } from '../../lib/k8s/types';
import type { DetailEntry } from '../../lib/store';
import { EmptyState } from '../../ui/bits';

interface StreamProps {
  cluster: string;
  entry: DetailEntry;
  object: KObj;
}

const Pending = ({ what }: { what: string }) => <EmptyState title={`${what} are not available in this build`} />;

export function LogsTabBody(_: StreamProps) {
  return <Pending what="Logs" />;
}

export function ShellTabBody(_: StreamProps) {
  return <Pending what="Shells" />;
}

export function MapTabBody(_: StreamProps) {
  return <Pending what="Maps" />;
}
