// The approvals store: the changes agents ask for that wait for the user, oldest first,
// as the back end last sent them.
import { create } from 'zustand';
import { Agents, listen } from './api';
import type { ImpactItem, ObjectDiff } from './records';

export interface ApprovalRequest {
  id: string;
  client: string;
  cluster: string;
  clusterName: string;
  production: boolean;
  action: 'apply' | 'delete' | 'scale' | 'restart' | string;
  kind: string;
  namespace: string;
  name: string;
  summary: string;
  reason?: string;
  diffs?: ObjectDiff[];
  impact?: ImpactItem[];
  created: string;
  expires: string;
}

export const useApprovals = create<{ pending: ApprovalRequest[] }>(() => ({ pending: [] }));

const sameIds = (a: ApprovalRequest[], b: ApprovalRequest[]) => a.length === b.length && a.every((r, i) => r.id === b[i]?.id);

// Every new activity entry sends the list again; a request never changes, so the same ids in
// the same order keep the list (and the window's drawing) as it is.
function keep(list: unknown) {
  const next = Array.isArray(list) ? (list as ApprovalRequest[]) : [];
  if (!sameIds(useApprovals.getState().pending, next)) useApprovals.setState({ pending: next });
}

let started = false;

/** Subscribes once per page life; later calls do nothing. */
export function initApprovals() {
  if (started) return;
  started = true;
  // An event is newer than any answer of Pending still on its way.
  let heard = false;
  listen<ApprovalRequest[]>('agents:approvals', (list) => {
    heard = true;
    keep(list);
  });
  void Promise.resolve()
    .then(() => Agents.pending())
    .then((list) => heard || keep(list), () => undefined);
}
