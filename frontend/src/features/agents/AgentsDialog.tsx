import { Bot } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Agents, listen } from '../../lib/api';
import { toast } from '../../lib/toast';
import { Modal } from '../../ui/Modal';
import { Spinner } from '../../ui/bits';
import { type AgentActivity, type AgentInfo, statusLine } from './agents';
import { AccessSection, ActivitySection } from './AgentsSections';
import { ConnectSection } from './ConnectSection';
import './agents.css';

/** The MCP server switch, how to connect an agent, what agents may do, and what they did. */
export function AgentsDialog({ onClose }: { onClose: () => void }) {
  const [info, setInfo] = useState<AgentInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [activity, setActivity] = useState<AgentActivity[]>([]);

  useEffect(() => {
    let live = true;
    const off = listen<AgentActivity[]>('agents:activity', (list) => live && setActivity(Array.isArray(list) ? list : []));
    Promise.resolve()
      .then(() => Agents.info())
      .then(
        (i: AgentInfo) => live && setInfo(i),
        (e) => live && toast.error('Could not read the agent settings', e),
      );
    Promise.resolve()
      .then(() => Agents.activity())
      .then((list) => live && Array.isArray(list) && setActivity(list), () => undefined);
    return () => {
      live = false;
      off();
    };
  }, []);

  const setEnabled = async (on: boolean) => {
    setBusy(true);
    try {
      setInfo(await Agents.setEnabled(on));
    } catch (e) {
      toast.error('Could not change the MCP server', e);
    } finally {
      setBusy(false);
    }
  };

  const title = (
    <span className="agents-title">
      <Bot size={15} aria-hidden />
      <span> AI agents (MCP)</span>
    </span>
  );
  return (
    <Modal title={title} width={720} className="agents-dialog" onClose={onClose}>
      {!info ? (
        <div className="center agents-loading"><Spinner size={20} /></div>
      ) : (
        <>
          <p className="small muted agents-intro">
            Let Claude Code, Cursor, Codex and other MCP clients read the clusters you choose, and propose changes. Every change
            waits for you here, with a diff and what it affects. Secret values and tokens in logs are always masked.
          </p>
          <div className="agents-switch">
            <label className="check">
              <input type="checkbox" checked={info.enabled} disabled={busy} onChange={(e) => void setEnabled(e.target.checked)} />
              <span className="agents-switch-label">MCP server</span>
            </label>
            <span className={`agents-status${info.enabled && !info.running && info.error ? ' tone-bad' : ' muted'}`}>{statusLine(info)}</span>
          </div>
          {info.enabled && <ConnectSection info={info} onInfo={setInfo} />}
          <AccessSection />
          <ActivitySection list={activity} />
        </>
      )}
    </Modal>
  );
}
