// The runbooks that match the panel's object; a failed call counts as none.
import { useRunbooksFor } from '../runbooks/RunbookViews';
import type { Runbook } from '../runbooks/runbooks';

export type RunbookInfo = Runbook;

export function useRunbooks(cluster: string, namespace: string, kind: string, name: string): RunbookInfo[] {
  return useRunbooksFor(cluster, namespace, kind, name);
}
