import { Copy, Eye, EyeOff, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { Agents } from '../../lib/api';
import { toast } from '../../lib/toast';
import { Button, IconButton } from '../../ui/Button';
import { Tabs } from '../../ui/Tabs';
import { type AgentInfo, type SetupTab, setupNotes, setupTabs, snippet } from './agents';

/** The set-up of each kind of agent tool; the token shows only on request. */
export function ConnectSection({ info, onInfo }: { info: AgentInfo; onInfo: (i: AgentInfo) => void }) {
  const [tab, setTab] = useState<SetupTab>('claude');
  const [shown, setShown] = useState(false);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(snippet(info, tab, true));
      toast.ok('Command copied');
    } catch {
      toast.error('Could not copy');
    }
  };
  const renew = async () => {
    let next: AgentInfo;
    try {
      next = await Agents.regenerateToken();
    } catch {
      return;
    }
    onInfo(next);
    toast.ok('New token', 'Agents set up with the old token must be added again.');
  };

  return (
    <section className="agents-section">
      <h3 className="agents-heading">Connect an agent</h3>
      <Tabs tabs={setupTabs} selected={tab} onChange={(id) => setTab(id as SetupTab)} />
      <p className="small muted agents-note">{setupNotes[tab]}</p>
      <div className="agents-snippet">
        <pre className="mono selectable">{snippet(info, tab, shown)}</pre>
        <div className="agents-snippet-actions">
          {tab === 'claude' && (
            <IconButton label={shown ? 'Hide the token' : 'Show the token'} icon={shown ? EyeOff : Eye} onClick={() => setShown(!shown)} />
          )}
          <Button size="sm" icon={Copy} onClick={() => void copy()}>Copy</Button>
        </div>
      </div>
      <button type="button" className="link small agents-renew" onClick={() => void renew()}>
        <RefreshCw size={12} aria-hidden /> New token
      </button>
    </section>
  );
}
