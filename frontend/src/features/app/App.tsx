import { useEffect, useState } from 'react';
import { Agents, errorText, listen } from '../../lib/api';
import { answer, useConfirmStore } from '../../lib/confirm';
import { useApp } from '../../lib/store';
import * as n from '../../lib/neighbours';
import { Spinner } from '../../ui/bits';
import { initAlerts } from '../alerts/alerts';
import { ApprovalHost } from '../agents/ApprovalHost';
import { useApprovals } from '../../lib/approvals';
import { ConfirmHost } from '../confirm/ConfirmHost';
import { Home } from '../home/Home';
import { KeyBindings } from '../layout/KeyBindings';
import { Rail } from '../layout/Rail';
import { TitleBar } from '../layout/TitleBar';
import { ToastList } from '../toasts/ToastList';
import { loadHealth } from '../clusters/health';
import { CrashBoundary } from './CrashBoundary';
import { DialogHost } from './DialogHost';
import { Workspace } from './Workspace';
import { startPluginHost } from '../plugins/host';
import { initStacks } from '../stacks/store';
import { AssistantPanel } from '../assistant/Panel';
import { wireAssistant } from '../assistant/wire';

wireAssistant();

let started = false;

function dropConfirm() {
  const r = useConfirmStore.getState().request;
  if (r) answer(r, { ok: false, value: '', checked: false });
}

// A crashed approval window still answers: closing it rejects the request it showed.
function rejectFirst() {
  const r = useApprovals.getState().pending[0];
  if (r) Agents.decide(r.id, false).catch(() => undefined);
}

// Subscribes on its own so that a new request draws only the approval window, not the app.
function ApprovalLayer() {
  const approvalId = useApprovals((s) => s.pending[0]?.id ?? null);
  return (
    <CrashBoundary resetKey={approvalId} dialog={{ onClose: rejectFirst }}>
      <ApprovalHost />
    </CrashBoundary>
  );
}

function afterLoad() {
  initAlerts();
  n.startApprovalsStore();
  void loadHealth();
  initStacks();
  listen<{ id?: string; cluster?: string } | string>('snapshot:opened', async (d) => {
    await useApp.getState().refresh().catch(() => {});
    const id = typeof d === 'string' ? d : (d?.id ?? d?.cluster ?? null);
    if (id) useApp.getState().activate(id);
  });
  listen('plugins:open', () => n.takePluginRequest());
  n.takePluginRequest();
  startPluginHost().catch((e) => console.error('plugins:', errorText(e)));
}

export function App() {
  const loaded = useApp((s) => s.loaded);
  const active = useApp((s) => s.active);
  const clusters = useApp((s) => s.clusters);
  const confirmRequest = useConfirmStore((s) => s.request);
  const [failed, setFailed] = useState<string | null>(null);

  useEffect(() => {
    if (started) return;
    started = true;
    useApp.getState().load().then(afterLoad, (e) => setFailed(errorText(e)));
  }, []);

  // The health list follows the cluster list.
  useEffect(() => {
    if (loaded) void loadHealth();
  }, [loaded, clusters]);

  if (failed !== null) {
    return (
      <div className="app">
        <TitleBar />
        <div className="start-failed">
          <div className="error-box" role="alert">
            <div className="error-title">Could not start</div>
            <pre className="error-message selectable">{failed}</pre>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div className="app">
      <KeyBindings />
      <TitleBar />
      <div className="body">
        <Rail />
        <div className="workspace-host">
          {!loaded ? (
            <div className="center"><Spinner size={22} /></div>
          ) : active === null ? (
            <Home />
          ) : (
            <Workspace key={active} />
          )}
        </div>
        <CrashBoundary resetKey="assistant"><AssistantPanel /></CrashBoundary>
      </div>
      <DialogHost />
      <ApprovalLayer />
      <CrashBoundary resetKey={confirmRequest} dialog={{ onClose: dropConfirm }}>
        <ConfirmHost />
      </CrashBoundary>
      <ToastList />
    </div>
  );
}

