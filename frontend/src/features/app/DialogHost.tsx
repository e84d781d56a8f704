import { useApp, type DialogRequest } from '../../lib/store';
import { Modal } from '../../ui/Modal';
import { EmptyState } from '../../ui/bits';
import { Palette } from '../palette/Palette';
import { PromoteDialog } from '../promote/PromoteDialog';
import { SearchDialog } from '../search/SearchDialog';
import { CompareDialog } from '../snapshots/CompareDialog';
import { SnapshotDialog } from '../snapshots/SnapshotDialog';
import { ReportDialog } from '../report/ReportDialog';
import { CreateDialog } from '../yaml/CreateDialog';
import { RunbookEditor } from '../runbooks/RunbookEditor';
import { AddClusterDialog } from '../clusters/AddClusterDialog';
import { ClusterSettingsDialog } from '../clusters/ClusterSettingsDialog';
import { HealthDialog } from '../clusters/HealthDialog';
import { AgentsDialog } from '../agents/AgentsDialog';
import { AssistantSettingsDialog } from '../assistant/SettingsDialog';
import { CrashBoundary } from './CrashBoundary';
import { PluginsDialog } from '../plugins/PluginsDialog';
import { StackDialog } from '../stacks/StackDialog';
import { StackEditor } from '../stacks/StackEditor';

const titles: Record<string, string> = {
  add: 'Add a cluster',
  settings: 'Cluster settings',
  create: 'Create an object',
  'assistant-settings': 'Assistant settings',
  health: 'Kubeconfig health',
  plugins: 'Plugins',
  snapshot: 'Take a snapshot',
  promote: 'Promote an object',
  runbook: 'Runbook',
  search: 'Search every cluster',
  stack: 'Run a stack',
  'stack-editor': 'Stack editor',
  compare: 'Compare across clusters',
  report: 'Incident report',
};

/** Dialogs whose own area has not landed in this build yet. */
function Pending({ d, onClose }: { d: DialogRequest; onClose: () => void }) {
  return (
    <Modal title={titles[d.kind] ?? d.kind} onClose={onClose}>
      <EmptyState title="Not available in this build" />
    </Modal>
  );
}

function dialogKey(d: DialogRequest): string {
  if (d.kind === 'plugins') return `plugins|${d.install ?? ''}|${d.version ?? ''}`;
  if (d.kind === 'stack') return `stack|${d.cluster}|${d.stack}|${d.namespace ?? ''}|${d.job ?? ''}`;
  if (d.kind === 'stack-editor') return `stack-editor|${d.id ?? ''}|${d.readOnly ? 'r' : 'w'}|${d.text ?? ''}`;
  return d.kind;
}

export function DialogHost() {
  const dialog = useApp((s) => s.dialog);
  const openDialog = useApp((s) => s.openDialog);
  const close = () => openDialog(null);
  return (
    <CrashBoundary resetKey={dialog} dialog={{ onClose: close }}>
      {dialog &&
        (dialog.kind === 'palette' ? (
          <Palette onClose={close} />
        ) : dialog.kind === 'promote' ? (
          <PromoteDialog key={`promote|${dialog.cluster}|${dialog.namespace}|${dialog.name}`} cluster={dialog.cluster} gvr={dialog.gvr}
            kind={dialog.objectKind ?? ''} namespace={dialog.namespace ?? ''} name={dialog.name} onClose={close} />
        ) : dialog.kind === 'runbook' ? (
          <RunbookEditor key={`runbook|${dialog.id ?? ''}`} id={dialog.id} target={dialog.target} onClose={close} />
        ) : dialog.kind === 'add' ? (
          <AddClusterDialog onClose={close} />
        ) : dialog.kind === 'settings' ? (
          <ClusterSettingsDialog key={`settings|${dialog.cluster}`} cluster={dialog.cluster} onClose={close} />
        ) : dialog.kind === 'health' ? (
          <HealthDialog onClose={close} />
        ) : dialog.kind === 'search' ? (
          <SearchDialog query={typeof dialog.query === 'string' ? dialog.query : ''} onClose={close} />
        ) : dialog.kind === 'snapshot' ? (
          <SnapshotDialog key={`snapshot|${dialog.cluster}`} cluster={dialog.cluster} namespace={dialog.namespace ?? ''} onClose={close} />
        ) : dialog.kind === 'compare' ? (
          <CompareDialog key={`compare|${dialog.namespace}|${dialog.name}`} gvr={dialog.gvr} kind={dialog.objectKind ?? ''}
            namespace={dialog.namespace ?? ''} name={dialog.name} onClose={close} />
        ) : dialog.kind === 'report' ? (
          <ReportDialog key={`report|${dialog.cluster}|${dialog.objectKind ?? dialog.object}|${dialog.namespace}|${dialog.name}`}
            cluster={dialog.cluster} kind={dialog.objectKind ?? dialog.object ?? ''} namespace={dialog.namespace ?? ''}
            name={dialog.name ?? ''} onClose={close} />
        ) : dialog.kind === 'plugins' ? (
          <PluginsDialog key={dialogKey(dialog)} install={dialog.install || undefined} version={dialog.version || undefined} onClose={close} />
        ) : dialog.kind === 'agents' ? (
          <AgentsDialog onClose={close} />
        ) : dialog.kind === 'stack' ? (
          <StackDialog key={dialogKey(dialog)} request={dialog} onClose={close} />
        ) : dialog.kind === 'stack-editor' ? (
          <StackEditor key={dialogKey(dialog)} id={dialog.id || undefined} text={typeof dialog.text === 'string' ? dialog.text : undefined}
            readOnly={!!dialog.readOnly} onClose={close} />
        ) : dialog.kind === 'assistant-settings' ? (
          <AssistantSettingsDialog onClose={close} />
        ) : dialog.kind === 'create' ? (
          <CreateDialog text={dialog.text} onClose={close} />
        ) : (
          <Pending key={dialogKey(dialog)} d={dialog} onClose={close} />
        ))}
    </CrashBoundary>
  );
}
