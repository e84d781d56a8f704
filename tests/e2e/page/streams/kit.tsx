// Mounts the logs, shell, port-forward and search views for browser tests (never part of the product).
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../../../../frontend/src/styles.css';
import type { KObj } from '../../../../frontend/src/lib/k8s/types';
import { useApp, type DetailEntry } from '../../../../frontend/src/lib/store';
import { ConfirmHost } from '../../../../frontend/src/features/confirm/ConfirmHost';
import { SearchDialog } from '../../../../frontend/src/features/search/SearchDialog';
import { ForwardsMenu } from '../../../../frontend/src/features/streams/ForwardsMenu';
import { LogsTab } from '../../../../frontend/src/features/streams/LogsTab';
import { PortForwardPrompt } from '../../../../frontend/src/features/streams/PortForwardPrompt';
import { ShellTab } from '../../../../frontend/src/features/streams/ShellTab';
import { ToastList } from '../../../../frontend/src/features/toasts/ToastList';

type Stage =
  | { kind: 'logs' | 'shell'; cluster: string; entry: DetailEntry; object: KObj | null; n: number }
  | { kind: 'search'; query: string; n: number }
  | null;

declare global {
  interface Window {
    streamsKit: Record<string, (...a: never[]) => unknown>;
    __closedSearch: number;
    __forward: unknown[];
  }
}

let setStage: (s: Stage) => void = () => {};
let n = 0;

function Kit() {
  const [stage, set] = useState<Stage>(null);
  setStage = set;
  return (
    <>
      <div className="tb-right" style={{ display: 'flex', justifyContent: 'flex-end', padding: 8 }}><ForwardsMenu /></div>
      <div id="stage" style={{ padding: 16, height: 560, display: 'flex', flexDirection: 'column' }}>
        {stage?.kind === 'logs' && <LogsTab key={stage.n} cluster={stage.cluster} entry={stage.entry} object={stage.object} />}
        {stage?.kind === 'shell' && <ShellTab key={stage.n} cluster={stage.cluster} entry={stage.entry} object={stage.object} />}
        {stage?.kind === 'search' && (
          <SearchDialog key={stage.n} query={stage.query} onClose={() => { window.__closedSearch++; set(null); }} />
        )}
      </div>
      <ConfirmHost />
      <ToastList />
    </>
  );
}

window.__closedSearch = 0;
window.__forward = [];
window.streamsKit = {
  logs: (cluster: string, entry: DetailEntry, object: KObj | null) => setStage({ kind: 'logs', cluster, entry, object, n: ++n }),
  shell: (cluster: string, entry: DetailEntry, object: KObj | null) => setStage({ kind: 'shell', cluster, entry, object, n: ++n }),
  search: (query: string) => setStage({ kind: 'search', query, n: ++n }),
  clear: () => setStage(null),
  clusters: (list: { id: string; name: string; hidden?: boolean }[]) =>
    useApp.setState({ clusters: list.map((c) => ({ context: c.id, server: '', namespace: '', source: '', sourceKind: 'default', hidden: false, production: false, readOnly: false, agent: '', current: false, ...c })) }),
  app: () => {
    const s = useApp.getState();
    return { active: s.active, details: s.active ? s.views[s.active]?.details : null };
  },
  forward: (cluster: string, ns: string, pod: string, port: number) =>
    void PortForwardPrompt(cluster, ns, pod, port).then((f) => window.__forward.push(f ?? null)),
};

createRoot(document.getElementById('root')!).render(<Kit />);
