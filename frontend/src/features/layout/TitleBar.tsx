import { ChevronDown, Search } from 'lucide-react';
import { clusterColor, modLabel } from '../../lib/clusters';
import { selectCluster, selectView, useApp } from '../../lib/store';
import { ForwardsMenu } from '../streams/ForwardsMenu';
import { KeyHint } from '../../ui/bits';
import { NamespacePicker } from './NamespacePicker';
import { ThemeSwitch } from './ThemeSwitch';
import { AlertsBell } from '../alerts/Bell';
import { WatchSwitch } from '../alerts/WatchSwitch';
import { TitleBarItems } from '../plugins/points';
import { AgentsButton } from '../agents/AgentsButton';
import { AssistantButton } from '../assistant/AssistantButton';

export function TitleBar() {
  const cluster = useApp(selectCluster);
  const ns = useApp((s) => selectView(s)?.namespace);
  const status = useApp((s) => (s.active ? s.status[s.active] : undefined));
  const openDialog = useApp((s) => s.openDialog);
  const offline = !!status?.error && !status.checking;
  return (
    <header className={cluster?.production ? 'titlebar prod' : 'titlebar'}>
      <div className="tb-left">
        <span className="app-name">Tarnwick</span>
        {cluster && (
          <>
            <span className="tb-sep">/</span>
            <button type="button" className="tb-button no-drag" title="Switch cluster" onClick={() => openDialog({ kind: 'palette' })}>
              <span className="dot" style={{ background: clusterColor(cluster) }} aria-hidden />
              <span className="tb-cluster">{cluster.name}</span>
              {offline && <span className="tb-offline">offline</span>}
              <ChevronDown size={13} aria-hidden />
            </button>
            {cluster.production && <span className="pill pill-prod" title="Production: changes ask you to type the cluster's name">PRODUCTION</span>}
            {cluster.readOnly && <span className="pill" title="Tarnwick refuses changes to this cluster">READ-ONLY</span>}
            <span className="tb-sep">/</span>
            <NamespacePicker />
            {cluster.sourceKind !== 'snapshot' && ns !== undefined && <WatchSwitch cluster={cluster.id} name={cluster.name} ns={ns} />}
          </>
        )}
      </div>
      <div className="tb-center">
        <button type="button" className="palette-button no-drag" onClick={() => openDialog({ kind: 'palette' })}>
          <Search size={13} aria-hidden />
          <span>Jump to cluster, resource or namespace…</span>
          <KeyHint>{modLabel()} K</KeyHint>
        </button>
      </div>
      <div className="tb-right no-drag">
        <TitleBarItems />
        <ForwardsMenu />
        <AssistantButton />
        <AgentsButton />
        <AlertsBell />
        <ThemeSwitch />
      </div>
    </header>
  );
}
