import { PlugZap } from 'lucide-react';
import { useMemo } from 'react';
import { defByKey } from '../../lib/k8s/catalog';
import { crdDefinition } from '../../lib/k8s/custom';
import { modLabel } from '../../lib/clusters';
import { useList } from '../../lib/k8s/lists';
import type { Cluster } from '../../lib/records';
import type { View } from '../../lib/store';
import { EmptyState } from '../../ui/bits';
import { ChangesSection } from '../history/ChangesSection';
import { HelmSection } from '../helm/HelmSection';
import { ResourceList } from '../lists/ResourceList';
import { RunbooksSection } from '../runbooks/RunbooksSection';
import { StacksSection } from '../stacks/StacksSection';
import { MapSection } from '../map/MapSection';
import { Overview } from '../overview/Overview';
import { useContributions } from '../plugins/contributions';
import { PluginSection } from '../plugins/points';

const pending: Record<string, string> = {};

function CustomList({ cluster, view, groupPlural }: { cluster: Cluster; view: View; groupPlural: string }) {
  const crds = useList(cluster.id, defByKey('crds')!.gvr);
  const crd = crds.items.find((c) => `${c?.spec?.group}/${c?.spec?.names?.plural}` === groupPlural);
  if (!crd) return crds.loading ? null : <EmptyState title="Unknown page" />;
  const def = crdDefinition(crd);
  return <ResourceList key={`${cluster.id}/${def.key}`} cluster={cluster} view={view} def={def} />;
}

export function SectionSwitch({ cluster, view }: { cluster: Cluster; view: View }) {
  const s = view.section;
  if (s === 'overview') return <Overview key={cluster.id} cluster={cluster} view={view} />;
  if (s === 'map') return <MapSection key={cluster.id} cluster={cluster} view={view} />;
  if (s === 'changes') return <ChangesSection cluster={cluster} view={view} />;
  if (s === 'runbooks') return <RunbooksSection cluster={cluster} view={view} />;
  if (s === 'stacks') return <StacksSection key={cluster.id} cluster={cluster} view={view} />;
  if (s === 'helm') return <HelmSection key={cluster.id} cluster={cluster} view={view} />;
  if (s in pending) {
    return (
      <div className="section-pending">
        <h1 className="page-title">{pending[s]}</h1>
        <EmptyState title="Not available in this build" />
      </div>
    );
  }
  const def = defByKey(s);
  // A list of its own per cluster and kind: its selection, menu and sort never carry over to
  // another kind's list.
  if (def) return <ResourceList key={`${cluster.id}/${def.key}`} cluster={cluster} view={view} def={def} />;
  if (s.startsWith('cr:')) return <CustomList cluster={cluster} view={view} groupPlural={s.slice(3)} />;
  if (s.startsWith('plugin:')) return <PluginSectionOrOff cluster={cluster} view={view} />;
  return <EmptyState title="Unknown page" />;
}

function PluginSectionOrOff({ cluster, view }: { cluster: Cluster; view: View }) {
  const s = view.section;
  const on = useContributions((c) => c.pages.some((p) => `plugin:${p.key}` === s));
  // One context object while the cluster and namespace stay, so plugin effects keyed on it stay quiet.
  const ctx = useMemo(() => ({ cluster: cluster.id, namespace: view.namespace }), [cluster.id, view.namespace]);
  if (on) return <PluginSection section={s} ctx={ctx} />;
  {
    return (
      <EmptyState icon={PlugZap} title="This page's plugin is off">
        Turn it on again in Plugins, from {modLabel()} K.
      </EmptyState>
    );
  }
  return <EmptyState title="Unknown page" />;
}
