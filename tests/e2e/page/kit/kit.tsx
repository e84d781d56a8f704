// Mounts the page's shared pieces one at a time for browser tests (never part of the product).
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../../../../frontend/src/styles.css';
import { ask, type ConfirmRequest } from '../../../../frontend/src/lib/confirm';
import { toast, withToast } from '../../../../frontend/src/lib/toast';
import { CrashBoundary } from '../../../../frontend/src/features/app/CrashBoundary';
import { ConfirmHost } from '../../../../frontend/src/features/confirm/ConfirmHost';
import { DiffView } from '../../../../frontend/src/features/diff/DiffView';
import { Markdown } from '../../../../frontend/src/features/markdown/Markdown';
import { ToastList } from '../../../../frontend/src/features/toasts/ToastList';
import { MapTab } from '../../../../frontend/src/features/map/MapTab';
import { freshView, useApp, type DetailEntry } from '../../../../frontend/src/lib/store';

type Stage =
  | { kind: 'markdown'; text: string; action: boolean }
  | { kind: 'diff'; before: string; after: string }
  | { kind: 'crash'; key: string; dialog: boolean }
  | { kind: 'maptab'; entry: DetailEntry }
  | null;

function Boom({ k }: { k: string }): null {
  if (k.startsWith('boom')) throw new Error(`${k} exploded`);
  return null;
}

declare global {
  interface Window {
    kit: Record<string, (...a: never[]) => unknown>;
    __actions: string[];
    __impact: { value: string; at: number }[];
    __answers_seen: unknown[];
  }
}

let setStage: (s: Stage) => void = () => {};
const onAction = (href: string) => window.__actions.push(href);

function Kit() {
  const [stage, set] = useState<Stage>(null);
  setStage = set;
  return (
    <>
      <div id="stage" style={{ padding: 16 }}>
        {stage?.kind === 'markdown' && <Markdown key={String(stage.action)} text={stage.text} onAction={stage.action ? onAction : undefined} />}
        {stage?.kind === 'diff' && <DiffView before={stage.before} after={stage.after} />}
        {stage?.kind === 'maptab' && (
          <div style={{ height: 600, display: 'flex', flexDirection: 'column' }}>
            <MapTab cluster="kit-cluster" entry={stage.entry} />
          </div>
        )}
        {stage?.kind === 'crash' && (
          <CrashBoundary resetKey={stage.key} dialog={stage.dialog ? { onClose: () => set(null) } : undefined}>
            <Boom k={stage.key} />
            <div className="calm">{stage.key} is fine</div>
          </CrashBoundary>
        )}
      </div>
      <ConfirmHost />
      <ToastList />
    </>
  );
}

window.__actions = [];
window.__impact = [];
window.__answers_seen = [];
window.kit = {
  markdown: (text: string, action: boolean) => setStage({ kind: 'markdown', text, action }),
  diff: (before: string, after: string) => setStage({ kind: 'diff', before, after }),
  crash: (key: string, dialog: boolean) => setStage({ kind: 'crash', key, dialog }),
  // The details panel's Map tab of an object, over a view whose stack holds that object.
  mapTab: (entry: DetailEntry) => {
    useApp.setState({ active: 'kit-cluster', views: { 'kit-cluster': { ...freshView(entry.namespace), details: [entry] } } });
    setStage({ kind: 'maptab', entry });
  },
  details: () => useApp.getState().views['kit-cluster']?.details ?? [],
  ask: (req: ConfirmRequest & { withImpact?: 'ok' | 'fail' | 'empty' }) => {
    const { withImpact, ...rest } = req;
    const r: ConfirmRequest = { ...rest };
    if (withImpact) {
      r.impact = async (value: string) => {
        window.__impact.push({ value, at: Date.now() });
        if (withImpact === 'fail') throw new Error('could not work out the impact: no access');
        if (withImpact === 'empty') return [];
        return [
          { severity: 'danger', text: `Scaling to ${value} stops the only replica` },
          { severity: 'warning', text: 'A PodDisruptionBudget allows no disruption' },
          { severity: 'info', text: 'Two services select its pods' },
        ];
      };
    }
    void ask(r).then((a) => window.__answers_seen.push(a));
  },
  toast: (tone: 'ok' | 'info' | 'error', title: string, detail?: string) =>
    tone === 'error' ? toast.error(title, detail === undefined ? undefined : new Error(detail)) : toast[tone](title, detail),
  withToast: (fail: boolean) => withToast('Could not scale', () => (fail ? Promise.reject(new Error('forbidden by the server')) : Promise.resolve(1)), 'Scaled'),
};

createRoot(document.getElementById('root')!).render(<Kit />);
