import { Camera, ShieldAlert, WifiOff } from 'lucide-react';
import { useState } from 'react';
import { looksProduction } from '../../lib/clusters';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { Button } from '../../ui/Button';
import { markProduction, reconnect } from './clusterActions';

const DISMISSED = 'production-hint-dismissed';

function dismissedIds(): string[] {
  try {
    const v = JSON.parse(localStorage.getItem(DISMISSED) ?? '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function dismiss(id: string) {
  try {
    localStorage.setItem(DISMISSED, JSON.stringify([...dismissedIds(), id]));
  } catch {
    // Not kept; the bar is gone for now anyway.
  }
}

export function Bars({ cluster: c }: { cluster: Cluster }) {
  const status = useApp((s) => s.status[c.id]);
  const [hidden, setHidden] = useState(() => dismissedIds().includes(c.id));
  const offline = !!status?.error && !status.ok && !status.checking;
  // A snapshot cannot be marked production: it changes nothing, so it is not offered.
  const hint = !c.production && !hidden && c.sourceKind !== 'snapshot' && looksProduction(c.name, c.context);
  return (
    <>
      {offline && (
        <div className="bar bar-bad" role="status">
          <WifiOff size={14} aria-hidden />
          <span className="bar-text">Cannot reach <b>{c.name}</b>: {status!.error}</span>
          <Button size="sm" onClick={() => void reconnect(c)}>Retry</Button>
        </div>
      )}
      {hint && (
        <div className="bar bar-warn">
          <ShieldAlert size={14} aria-hidden />
          <span className="bar-text"><b>{c.name}</b> looks like a production cluster. Protect it, so that every change asks you to type its name?</span>
          <Button size="sm" variant="primary" onClick={() => void markProduction(c)}>Mark as production</Button>
          <Button size="sm" variant="ghost" onClick={() => { setHidden(true); dismiss(c.id); }}>It isn't</Button>
        </div>
      )}
      {c.sourceKind === 'snapshot' && (
        <div className="bar bar-info">
          <Camera size={14} aria-hidden />
          <span className="bar-text">A snapshot: <b>{c.server}</b>. It stays as it was; logs are the last lines saved, and nothing can be changed.</span>
        </div>
      )}
    </>
  );
}
