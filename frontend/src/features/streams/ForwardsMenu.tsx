// The title bar's list of running port forwards.
import { Cable } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Kube } from '../../lib/api';
import { useApp } from '../../lib/store';
import { Button } from '../../ui/Button';
import { Popover } from '../../ui/Popover';
import { forwardURL, useForwards } from './forwards';

export const FORWARDS_REFRESH_MS = 10_000;

export function ForwardsMenu() {
  const list = useForwards((s) => s.list);
  const clusters = useApp((s) => s.clusters);
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const { refresh } = useForwards.getState();
    void refresh();
    const t = setInterval(() => void refresh(), FORWARDS_REFRESH_MS);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    if (list.length === 0) setOpen(false);
  }, [list.length]);

  if (list.length === 0) return null;
  const nameOf = (id: string) => clusters.find((c) => c.id === id)?.name ?? id;
  return (
    <>
      <button ref={anchor} type="button" className="tb-button forwards-button no-drag" title="Port forwards" onClick={() => {
          // Opening shows how each forward is now: one may have failed since the last refresh.
          if (!open) void useForwards.getState().refresh();
          setOpen(!open);
        }}>
        <Cable size={14} aria-hidden />
        <span className="forwards-count">{list.length}</span>
      </button>
      {open && (
        <Popover anchor={anchor} width={360} align="right" onClose={() => setOpen(false)}>
          <div className="popover-title">Port forwards</div>
          {list.map((f) => (
            <div key={f.id} className="pf-item" data-forward={f.id}>
              <div className="pf-main">
                <div className="pf-ports mono">localhost:{f.localPort} → {f.remotePort}</div>
                <div className="pf-where small faint">{nameOf(f.cluster)} · {f.namespace}/{f.pod}</div>
                {f.error && <div className="pf-error">{f.error}</div>}
              </div>
              <Button size="sm" variant="ghost" onClick={() => void Kube.openURL(forwardURL(f)).catch(() => {})}>Open in browser</Button>
              <Button size="sm" variant="ghost" onClick={() => void useForwards.getState().stop(f.id)}>Stop</Button>
            </div>
          ))}
        </Popover>
      )}
    </>
  );
}
