import { Bell, BellOff } from 'lucide-react';
import { useRef, useState } from 'react';
import { Alerts } from '../../lib/api';
import { formatAge } from '../../lib/k8s/format';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Popover } from '../../ui/Popover';
import { bellLook, objectLine, openRequest, targetsLine, useAlerts, type AlertsState } from './alerts';

const quiet = (p: () => Promise<unknown>) => void p().catch(() => undefined);

function testNotification() {
  Alerts.testNotification().then(
    () => toast.ok('Notification sent'),
    (e: unknown) => toast.error('Could not show a notification', e),
  );
}

function BellList({ state, close }: { state: AlertsState; close: () => void }) {
  const clusters = useApp((s) => s.clusters);
  const nameOf = (id: string) => clusters.find((c) => c.id === id)?.name;
  const look = bellLook(state);
  const now = Date.now();
  return (
    <div className="bell-list">
      <div className="bell-head">
        <span className="bell-title">{look.title}</span>
        {look.paused ? (
          <button type="button" className="link" onClick={() => quiet(() => Alerts.resume())}>Resume notifications</button>
        ) : (
          <button type="button" className="link" onClick={() => quiet(() => Alerts.pause(60))}>Pause for 1 hour</button>
        )}
      </div>
      <div className="bell-rows">
        {state.alerts.map((a) => (
          <div key={a.id} className={`bell-row ${a.severity}`}>
            <button
              type="button"
              className="bell-main"
              onClick={() => {
                close();
                void openRequest({ cluster: a.cluster, kind: a.kind, namespace: a.namespace, name: a.name });
              }}
            >
              <span className="bell-reason">{a.reason}</span>
              <span className="bell-when">{`${a.clusterName} · ${formatAge(a.since, now)} ago`}</span>
              <span className="bell-object">{objectLine(a)}</span>
              {a.message && <span className="bell-message">{a.message}</span>}
            </button>
            <button type="button" className="link" title="Hide until it is fixed" onClick={() => quiet(() => Alerts.mute(a.id))}>
              Hide
            </button>
          </div>
        ))}
        {state.alerts.length === 0 && (
          <div className="bell-empty">Nothing is crash looping, out of memory, failing to pull images or stuck in the namespaces you watch.</div>
        )}
        {Object.entries(state.errors).map(([id, text]) => (
          <div key={id} className="bell-row warning bell-error">
            <span className="bell-reason">{`Cannot watch ${nameOf(id) ?? id}`}</span>
            <span className="bell-message">{text}</span>
          </div>
        ))}
      </div>
      <div className="bell-foot">
        <span>{`Watching ${targetsLine(state.targets, nameOf)}`}</span>
        <button type="button" className="link" onClick={testNotification}>Test notification</button>
      </div>
    </div>
  );
}

/** The title bar's bell: the problems in watched namespaces, shown while something is watched. */
export function AlertsBell() {
  const state = useAlerts((s) => s.state);
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  if (state.targets.length === 0) return null;
  const look = bellLook(state);
  const n = state.alerts.length;
  const I = look.paused ? BellOff : Bell;
  return (
    <>
      <button
        ref={anchor}
        type="button"
        className={['icon-btn', 'bell', look.cls].filter(Boolean).join(' ')}
        title={look.tooltip}
        aria-label={look.tooltip}
        onClick={() => setOpen((o) => !o)}
      >
        <I size={15} aria-hidden />
        {n > 0 && <span className="bell-count">{n}</span>}
      </button>
      {open && (
        <Popover anchor={anchor} width={420} align="right" onClose={() => setOpen(false)}>
          <BellList state={state} close={() => setOpen(false)} />
        </Popover>
      )}
    </>
  );
}
