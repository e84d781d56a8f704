// The Map section of a cluster, for the view's namespace; opening an object starts a fresh stack.
import { defByKind } from '../../lib/k8s/catalog';
import type { Cluster } from '../../lib/records';
import { useApp, type View } from '../../lib/store';
import { MapView, type OpenTarget } from './MapView';

export function openFromMap(t: OpenTarget, reset: boolean) {
  const def = defByKind(t.kind);
  if (!def) return;
  useApp.getState().openDetail({ gvr: def.gvr, kind: t.kind, namespace: t.namespace, name: t.name }, reset);
}

export function MapSection({ cluster, view }: { cluster: Cluster; view: View }) {
  const ns = view.namespace;
  return (
    <div className="map-section">
      <header className="map-head">
        <h1 className="page-title">
          Map <span className="muted map-scope">{ns ? `in ${ns}` : 'all namespaces'}</span>
        </h1>
        <div className="small muted">
          Traffic flows left to right: ingresses, services, workloads, pods, and what they use. Click an object to open it.
        </div>
      </header>
      <MapView cluster={cluster.id} namespace={ns} onOpen={(t) => openFromMap(t, true)} />
    </div>
  );
}
