// The details panel's Map tab: the map of the object's namespace around the object; opening
// another object pushes it onto the panel's stack.
import type { KObj } from '../../lib/k8s/types';
import type { DetailEntry } from '../../lib/store';
import { openFromMap } from './MapSection';
import { MapView } from './MapView';
import { mapTabKinds } from './model';

export { mapTabKinds };

export function MapTab({ cluster, entry, object }: { cluster: string; entry: DetailEntry; object?: KObj | null }) {
  const namespace = String(object?.metadata?.namespace ?? entry.namespace ?? '');
  const name = String(object?.metadata?.name ?? entry.name);
  return (
    <div className="map-tab">
      <MapView cluster={cluster} namespace={namespace} focus={{ kind: entry.kind, namespace, name }} onOpen={(t) => openFromMap(t, false)} />
    </div>
  );
}
