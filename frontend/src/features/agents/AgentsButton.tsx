import { Bot } from 'lucide-react';
import { useApprovals } from '../../lib/approvals';
import { useApp } from '../../lib/store';
import { waitingTooltip } from './agents';
import './agents.css';

/** The title bar's agents button, with the number of changes waiting for the user. */
export function AgentsButton() {
  const n = useApprovals((s) => s.pending.length);
  const openDialog = useApp((s) => s.openDialog);
  const tip = waitingTooltip(n);
  return (
    <button type="button" className={n > 0 ? 'icon-btn agents-btn waiting' : 'icon-btn agents-btn'} title={tip} aria-label={tip}
      onClick={() => openDialog({ kind: 'agents' })}>
      <Bot size={15} aria-hidden />
      {n > 0 && <span className="bell-count">{n}</span>}
    </button>
  );
}
