import { Info, OctagonAlert, TriangleAlert } from 'lucide-react';
import { useEffect, useState } from 'react';
import { errorText } from '../../lib/api';
import type { ImpactItem } from '../../lib/records';
import { Spinner } from '../../ui/bits';

export const IMPACT_WAIT_MS = 250;

type State = { phase: 'loading' } | { phase: 'done'; items: ImpactItem[] } | { phase: 'failed'; error: string };

/** What an action affects; asks again 250 ms after the value last changed, newest answer wins. */
export function ImpactCard({ load, value }: { load: (value: string) => Promise<ImpactItem[]>; value: string }) {
  const [state, setState] = useState<State>({ phase: 'loading' });
  useEffect(() => {
    let live = true;
    setState({ phase: 'loading' });
    const t = setTimeout(() => {
      Promise.resolve()
        .then(() => load(value))
        .then(
          (items) => live && setState({ phase: 'done', items: Array.isArray(items) ? items : [] }),
          (e) => live && setState({ phase: 'failed', error: errorText(e) }),
        );
    }, IMPACT_WAIT_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
    // The loader is fixed for the dialog's life; only the value restarts the wait.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);

  return (
    <section className="impact">
      <div className="impact-title">What this affects</div>
      {state.phase === 'loading' && (
        <div className="impact-loading muted">
          <Spinner size={13} /> Looking at what depends on it…
        </div>
      )}
      {state.phase === 'failed' && <div className="impact-error faint small">{state.error}</div>}
      {state.phase === 'done' && state.items.length === 0 && <div className="muted">Nothing else in the cluster depends on it.</div>}
      {state.phase === 'done' && state.items.length > 0 && (
        <ul className="impact-list">
          {state.items.map((it, i) => (
            <li key={i} className={`impact-item sev-${it.severity}`}>
              {it.severity === 'danger' ? (
                <OctagonAlert size={14} className="tone-bad" aria-label="danger" />
              ) : it.severity === 'warning' ? (
                <TriangleAlert size={14} className="tone-warn" aria-label="warning" />
              ) : (
                <Info size={14} className="muted" aria-label="info" />
              )}
              <span>{it.text}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
