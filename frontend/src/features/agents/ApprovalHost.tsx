import { useApprovals } from '../../lib/approvals';
import { ApprovalWindow } from './ApprovalWindow';

/** The oldest waiting request, in a window made afresh for each request. */
export function ApprovalHost() {
  const pending = useApprovals((s) => s.pending);
  if (pending.length === 0) return null;
  const first = pending[0];
  return <ApprovalWindow key={first.id} request={first} others={pending.length - 1} />;
}
