import { BellRing, Eye } from 'lucide-react';
import { isWatched, toggleWatch } from '../../lib/neighbours';
import { useAlerts, watchLook } from './alerts';

/** Turns watching of the active view's namespace (or the whole cluster) on and off. */
export function WatchSwitch({ cluster, name, ns }: { cluster: string; name: string; ns: string }) {
  const watched = useAlerts((s) => isWatched(s.state.targets, cluster, ns));
  const look = watchLook(watched, ns);
  const I = watched ? BellRing : Eye;
  return (
    <button
      type="button"
      className={watched ? 'tb-watch no-drag on' : 'tb-watch no-drag'}
      title={look.tooltip}
      onClick={() => void toggleWatch(cluster, ns, name)}
    >
      <I size={13} aria-hidden />
      <span>{look.label}</span>
    </button>
  );
}
