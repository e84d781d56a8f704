// The built-in kinds, in sidebar order, with the columns of their lists.
import { ageColumn, col, nameColumn, namespaceColumn, type Cell, type Column, type ListDef } from './columns';
import { formatAge, formatBytes, formatCores, formatSeconds, parseQuantity, timeMillis } from './format';
import { jobStatus, nodeRoles, nodeStatus, podStatus, readyText, readyTone } from './status';
import type { GVR, KObj, Tone } from './types';

export const groupOrder = [
  'Cluster', 'Workloads', 'Network', 'Config', 'Storage', 'Access Control', 'Custom Resources',
];

const core = (resource: string): GVR => ({ group: '', version: 'v1', resource });
const g = (group: string, version: string, resource: string): GVR => ({ group, version, resource });
const arr = (v: unknown): KObj[] => (Array.isArray(v) ? v : []);
const num = (v: unknown): number => Number(v) || 0;
const keyCount = (m: unknown): number => (m && typeof m === 'object' ? Object.keys(m).length : 0);
const pairs = (m: unknown): string =>
  m && typeof m === 'object'
    ? Object.entries(m as Record<string, unknown>).map(([k, v]) => `${k}=${v}`).join(', ')
    : '';
const orDash = (v: unknown): string => (v === undefined || v === null || v === '' ? '—' : String(v));
const badge = (text: string, tone: Tone): Cell => ({ text, tone, badge: true });
const tinted = (text: string, tone: Tone): Cell => ({ text, tone });

function def(
  key: string, title: string, kind: string, gvr: GVR, namespaced: boolean, group: string,
  icon: string, middle: Column[], opts: { bare?: boolean; defaultSort?: string; name?: Column } = {},
): ListDef {
  const columns = opts.bare
    ? middle
    : [opts.name ?? nameColumn, ...(namespaced ? [namespaceColumn] : []), ...middle, ageColumn];
  return { key, title, kind, gvr, namespaced, group, icon, columns, defaultSort: opts.defaultSort };
}

export function eventLastSeen(e: KObj): string | undefined {
  return e?.lastTimestamp || e?.eventTime || e?.series?.lastObservedTime || e?.firstTimestamp ||
    e?.metadata?.creationTimestamp || undefined;
}

function jobDuration(j: KObj, now: number): { text: string; secs: number } {
  const start = timeMillis(j?.status?.startTime);
  if (start === null) return { text: '—', secs: -1 };
  const end = timeMillis(j?.status?.completionTime) ?? now;
  const secs = Math.max(0, Math.floor((end - start) / 1000));
  return { text: formatSeconds(secs), secs };
}

export function serviceExternal(s: KObj): string {
  const ingress = arr(s?.status?.loadBalancer?.ingress).map((i) => i.ip || i.hostname).filter(Boolean);
  const all = [...ingress, ...arr(s?.spec?.externalIPs)];
  if (all.length) return all.join(', ');
  if (s?.spec?.type === 'LoadBalancer') return '<pending>';
  return '—';
}

export function servicePorts(s: KObj): string {
  return arr(s?.spec?.ports)
    .map((p) => `${p.port}${p.nodePort ? `:${p.nodePort}` : ''}/${p.protocol || 'TCP'}`)
    .join(', ');
}

const images = (o: KObj) => arr(o?.spec?.template?.spec?.containers).map((c) => c.image).join(', ');

const nodeCols: Column[] = [
  col('status', 'Status', (n) => nodeStatus(n).text, { render: (n) => { const s = nodeStatus(n); return badge(s.text, s.tone); } }),
  col('roles', 'Roles', nodeRoles),
  col('version', 'Version', (n) => n?.status?.nodeInfo?.kubeletVersion ?? '', { minor: true }),
  col('ip', 'Internal IP', (n) => arr(n?.status?.addresses).find((a) => a.type === 'InternalIP')?.address ?? '', { mono: true }),
  col('cpu', 'CPU', (n) => parseQuantity(n?.status?.capacity?.cpu), { align: 'right', render: (n) => formatCores(parseQuantity(n?.status?.capacity?.cpu)) }),
  col('memory', 'Memory', (n) => parseQuantity(n?.status?.capacity?.memory), { align: 'right', render: (n) => formatBytes(parseQuantity(n?.status?.capacity?.memory)) }),
  col('os', 'OS', (n) => n?.status?.nodeInfo?.osImage ?? '', { minor: true }),
];

const podCols: Column[] = [
  col('ready', 'Ready', (p) => { const s = podStatus(p); return `${s.ready}/${s.total}`; }, {
    render: (p) => {
      const s = podStatus(p);
      const text = `${s.ready}/${s.total}`;
      if (s.reason === 'Completed' || s.reason === 'Succeeded') return tinted(text, 'muted');
      return s.ready < s.total ? tinted(text, 'warn') : text;
    },
  }),
  col('status', 'Status', (p) => podStatus(p).reason, { render: (p) => { const s = podStatus(p); return badge(s.reason, s.tone); } }),
  col('restarts', 'Restarts', (p) => podStatus(p).restarts, {
    align: 'right',
    render: (p) => { const r = podStatus(p).restarts; return r > 0 ? tinted(String(r), 'warn') : String(r); },
  }),
  col('node', 'Node', (p) => p?.spec?.nodeName ?? '', { minor: true }),
  col('ip', 'IP', (p) => p?.status?.podIP ?? '', { mono: true, minor: true }),
];

const readyBadge = (ready: (o: KObj) => unknown, desired: (o: KObj) => unknown): Column =>
  col('ready', 'Ready', (o) => readyText(ready(o), desired(o)), {
    render: (o) => badge(readyText(ready(o), desired(o)), readyTone(num(ready(o)), num(desired(o)))),
  });

const tonedCount = (id: string, title: string, ready: (o: KObj) => unknown, desired: (o: KObj) => unknown): Column =>
  col(id, title, (o) => num(ready(o)), { render: (o) => tinted(String(num(ready(o))), readyTone(num(ready(o)), num(desired(o)))) });

const eventCols: Column[] = [
  col('type', 'Type', (e) => e?.type ?? '', { render: (e) => tinted(orDash(e?.type), e?.type === 'Warning' ? 'warn' : 'muted') }),
  col('reason', 'Reason', (e) => e?.reason ?? ''),
  col('object', 'Object', (e) => `${e?.involvedObject?.kind ?? ''}/${e?.involvedObject?.name ?? ''}`, {
    render: (e) => `${String(e?.involvedObject?.kind ?? '').toLowerCase()}/${e?.involvedObject?.name ?? ''}`,
  }),
  namespaceColumn,
  col('message', 'Message', (e) => e?.message ?? '', { wrap: true, width: 'minmax(220px, 3fr)' }),
  col('count', 'Count', (e) => num(e?.count) || num(e?.series?.count) || 1, { align: 'right', width: '64px' }),
  col('lastSeen', 'Last seen', (e) => -(timeMillis(eventLastSeen(e)) ?? 0), {
    align: 'right', width: '84px', render: (e, now) => formatAge(eventLastSeen(e), now),
  }),
];

const storageClassName: Column = {
  ...nameColumn,
  render: (o) => {
    const isDefault = o?.metadata?.annotations?.['storageclass.kubernetes.io/is-default-class'] === 'true';
    return isDefault
      ? { text: o?.metadata?.name ?? '', extra: { text: 'default', tone: 'info' } }
      : (o?.metadata?.name ?? '');
  },
};

export const catalog: ListDef[] = [
  def('nodes', 'Nodes', 'Node', core('nodes'), false, 'Cluster', 'server', nodeCols),
  def('namespaces', 'Namespaces', 'Namespace', core('namespaces'), false, 'Cluster', 'folder', [
    col('status', 'Status', (n) => n?.status?.phase ?? 'Unknown', {
      render: (n) => badge(n?.status?.phase ?? 'Unknown', n?.status?.phase === 'Active' ? 'ok' : 'warn'),
    }),
    col('labels', 'Labels', (n) => keyCount(n?.metadata?.labels), { align: 'right', minor: true }),
  ]),
  def('events', 'Events', 'Event', core('events'), true, 'Cluster', 'activity', eventCols, { bare: true, defaultSort: 'lastSeen' }),
  def('pods', 'Pods', 'Pod', core('pods'), true, 'Workloads', 'box', podCols),
  def('deployments', 'Deployments', 'Deployment', g('apps', 'v1', 'deployments'), true, 'Workloads', 'layers', [
    readyBadge((d) => d?.status?.readyReplicas, (d) => d?.spec?.replicas),
    col('updated', 'Up-to-date', (d) => num(d?.status?.updatedReplicas), { minor: true }),
    col('available', 'Available', (d) => num(d?.status?.availableReplicas)),
    col('images', 'Images', images, { minor: true }),
  ]),
  def('statefulsets', 'StatefulSets', 'StatefulSet', g('apps', 'v1', 'statefulsets'), true, 'Workloads', 'database', [
    readyBadge((s) => s?.status?.readyReplicas, (s) => s?.spec?.replicas),
    col('service', 'Service', (s) => s?.spec?.serviceName ?? '', { minor: true }),
    col('images', 'Images', images, { minor: true }),
  ]),
  def('daemonsets', 'DaemonSets', 'DaemonSet', g('apps', 'v1', 'daemonsets'), true, 'Workloads', 'copy', [
    col('desired', 'Desired', (d) => num(d?.status?.desiredNumberScheduled)),
    tonedCount('ready', 'Ready', (d) => d?.status?.numberReady, (d) => d?.status?.desiredNumberScheduled),
    col('updated', 'Up-to-date', (d) => num(d?.status?.updatedNumberScheduled), { minor: true }),
    col('available', 'Available', (d) => num(d?.status?.numberAvailable), { minor: true }),
    col('selector', 'Node selector', (d) => pairs(d?.spec?.template?.spec?.nodeSelector), { minor: true }),
  ]),
  def('replicasets', 'ReplicaSets', 'ReplicaSet', g('apps', 'v1', 'replicasets'), true, 'Workloads', 'rows', [
    col('desired', 'Desired', (r) => num(r?.spec?.replicas)),
    col('current', 'Current', (r) => num(r?.status?.replicas)),
    tonedCount('ready', 'Ready', (r) => r?.status?.readyReplicas, (r) => r?.spec?.replicas),
    col('owner', 'Owner', (r) => arr(r?.metadata?.ownerReferences)[0]?.name ?? '', { minor: true }),
  ]),
  def('jobs', 'Jobs', 'Job', g('batch', 'v1', 'jobs'), true, 'Workloads', 'play', [
    col('status', 'Status', (j) => jobStatus(j).text, { render: (j) => { const s = jobStatus(j); return badge(s.text, s.tone); } }),
    col('completions', 'Completions', (j) => `${num(j?.status?.succeeded)}/${j?.spec?.completions ?? 1}`),
    col('duration', 'Duration', (j, now) => jobDuration(j, now).secs, { align: 'right', render: (j, now) => jobDuration(j, now).text }),
  ]),
  def('cronjobs', 'CronJobs', 'CronJob', g('batch', 'v1', 'cronjobs'), true, 'Workloads', 'clock', [
    col('schedule', 'Schedule', (c) => c?.spec?.schedule ?? '', { mono: true }),
    col('suspend', 'Suspend', (c) => (c?.spec?.suspend ? 'Suspended' : 'No'), {
      render: (c) => (c?.spec?.suspend ? badge('Suspended', 'warn') : badge('No', 'muted')),
    }),
    col('active', 'Active', (c) => arr(c?.status?.active).length, { align: 'right' }),
    col('last', 'Last schedule', (c) => -(timeMillis(c?.status?.lastScheduleTime) ?? 0), {
      align: 'right', render: (c, now) => formatAge(c?.status?.lastScheduleTime, now),
    }),
  ]),
  def('services', 'Services', 'Service', core('services'), true, 'Network', 'network', [
    col('type', 'Type', (s) => s?.spec?.type ?? ''),
    col('clusterIP', 'Cluster IP', (s) => s?.spec?.clusterIP ?? '', { mono: true }),
    col('external', 'External IP', serviceExternal, { mono: true, minor: true }),
    col('ports', 'Ports', servicePorts, { mono: true }),
  ]),
  def('ingresses', 'Ingresses', 'Ingress', g('networking.k8s.io', 'v1', 'ingresses'), true, 'Network', 'globe', [
    col('class', 'Class', (i) => i?.spec?.ingressClassName ?? ''),
    col('hosts', 'Hosts', (i) => arr(i?.spec?.rules).map((r) => r.host || '*').join(', ')),
    col('address', 'Address', (i) => arr(i?.status?.loadBalancer?.ingress).map((x) => x.ip || x.hostname).filter(Boolean).join(', '), { mono: true, minor: true }),
  ]),
  def('endpointslices', 'EndpointSlices', 'EndpointSlice', g('discovery.k8s.io', 'v1', 'endpointslices'), true, 'Network', 'waypoints', [
    col('service', 'Service', (e) => e?.metadata?.labels?.['kubernetes.io/service-name'] ?? ''),
    col('endpoints', 'Endpoints', (e) => arr(e?.endpoints).flatMap((x) => arr(x.addresses)).slice(0, 4).join(', '), { mono: true }),
    col('ports', 'Ports', (e) => arr(e?.ports).map((p) => p.port).join(', '), { mono: true, minor: true }),
  ]),
  def('networkpolicies', 'Network Policies', 'NetworkPolicy', g('networking.k8s.io', 'v1', 'networkpolicies'), true, 'Network', 'shield', [
    col('selector', 'Pod selector', (n) => pairs(n?.spec?.podSelector?.matchLabels) || '<all>'),
    col('types', 'Policy types', (n) => arr(n?.spec?.policyTypes).join(', ')),
  ]),
  def('configmaps', 'ConfigMaps', 'ConfigMap', core('configmaps'), true, 'Config', 'file-text', [
    col('data', 'Data', (c) => keyCount(c?.data) + keyCount(c?.binaryData), { align: 'right' }),
  ]),
  def('secrets', 'Secrets', 'Secret', core('secrets'), true, 'Config', 'key-round', [
    col('type', 'Type', (s) => s?.type ?? '', { render: (s) => ({ text: orDash(s?.type), dim: true }) }),
    col('data', 'Data', (s) => keyCount(s?.data), { align: 'right' }),
  ]),
  def('hpas', 'HPAs', 'HorizontalPodAutoscaler', g('autoscaling', 'v2', 'horizontalpodautoscalers'), true, 'Config', 'gauge', [
    col('ref', 'Reference', (h) => `${h?.spec?.scaleTargetRef?.kind ?? ''}/${h?.spec?.scaleTargetRef?.name ?? ''}`),
    col('minmax', 'Min/Max', (h) => `${h?.spec?.minReplicas ?? 1}/${h?.spec?.maxReplicas ?? ''}`),
    col('replicas', 'Replicas', (h) => num(h?.status?.currentReplicas), { align: 'right' }),
  ]),
  def('pdbs', 'Pod Disruption Budgets', 'PodDisruptionBudget', g('policy', 'v1', 'poddisruptionbudgets'), true, 'Config', 'shield-check', [
    col('min', 'Min available', (p) => orDash(p?.spec?.minAvailable)),
    col('max', 'Max unavailable', (p) => orDash(p?.spec?.maxUnavailable)),
    col('allowed', 'Allowed disruptions', (p) => num(p?.status?.disruptionsAllowed), { align: 'right' }),
  ]),
  def('pvcs', 'Persistent Volume Claims', 'PersistentVolumeClaim', core('persistentvolumeclaims'), true, 'Storage', 'hard-drive', [
    col('status', 'Status', (p) => p?.status?.phase ?? '', {
      render: (p) => {
        const ph = p?.status?.phase ?? '';
        return badge(orDash(ph), ph === 'Bound' ? 'ok' : ph === 'Pending' ? 'info' : 'bad');
      },
    }),
    col('volume', 'Volume', (p) => p?.spec?.volumeName ?? '', { minor: true }),
    col('capacity', 'Capacity', (p) => parseQuantity(p?.status?.capacity?.storage), {
      align: 'right', render: (p) => orDash(p?.status?.capacity?.storage),
    }),
    col('class', 'Storage class', (p) => p?.spec?.storageClassName ?? ''),
  ]),
  def('pvs', 'Persistent Volumes', 'PersistentVolume', core('persistentvolumes'), false, 'Storage', 'database', [
    col('capacity', 'Capacity', (p) => parseQuantity(p?.spec?.capacity?.storage), { render: (p) => orDash(p?.spec?.capacity?.storage) }),
    col('access', 'Access modes', (p) => arr(p?.spec?.accessModes).join(', '), { minor: true }),
    col('reclaim', 'Reclaim', (p) => p?.spec?.persistentVolumeReclaimPolicy ?? '', { minor: true }),
    col('status', 'Status', (p) => p?.status?.phase ?? '', {
      render: (p) => {
        const ph = p?.status?.phase ?? '';
        return badge(orDash(ph), ph === 'Bound' ? 'ok' : ph === 'Available' ? 'info' : 'warn');
      },
    }),
    col('claim', 'Claim', (p) => (p?.spec?.claimRef ? `${p.spec.claimRef.namespace ?? ''}/${p.spec.claimRef.name ?? ''}` : '')),
    col('class', 'Storage class', (p) => p?.spec?.storageClassName ?? ''),
  ]),
  def('storageclasses', 'Storage Classes', 'StorageClass', g('storage.k8s.io', 'v1', 'storageclasses'), false, 'Storage', 'archive', [
    col('provisioner', 'Provisioner', (s) => s?.provisioner ?? ''),
    col('reclaim', 'Reclaim', (s) => s?.reclaimPolicy ?? ''),
    col('binding', 'Binding mode', (s) => s?.volumeBindingMode ?? '', { minor: true }),
  ], { name: storageClassName }),
  def('serviceaccounts', 'Service Accounts', 'ServiceAccount', core('serviceaccounts'), true, 'Access Control', 'user', []),
  def('roles', 'Roles', 'Role', g('rbac.authorization.k8s.io', 'v1', 'roles'), true, 'Access Control', 'scroll', [
    col('rules', 'Rules', (r) => arr(r?.rules).length, { align: 'right' }),
  ]),
  def('rolebindings', 'Role Bindings', 'RoleBinding', g('rbac.authorization.k8s.io', 'v1', 'rolebindings'), true, 'Access Control', 'link', [
    col('role', 'Role', (r) => `${r?.roleRef?.kind ?? ''}/${r?.roleRef?.name ?? ''}`),
    col('subjects', 'Subjects', (r) => arr(r?.subjects).map((s) => s.name).join(', '), { minor: true }),
  ]),
  def('clusterroles', 'Cluster Roles', 'ClusterRole', g('rbac.authorization.k8s.io', 'v1', 'clusterroles'), false, 'Access Control', 'scroll', [
    col('rules', 'Rules', (r) => arr(r?.rules).length, { align: 'right' }),
  ]),
  def('clusterrolebindings', 'Cluster Role Bindings', 'ClusterRoleBinding', g('rbac.authorization.k8s.io', 'v1', 'clusterrolebindings'), false, 'Access Control', 'link', [
    col('role', 'Role', (r) => `${r?.roleRef?.kind ?? ''}/${r?.roleRef?.name ?? ''}`),
    col('subjects', 'Subjects', (r) => arr(r?.subjects).map((s) => `${s.kind}:${s.name}`).join(', '), { minor: true }),
  ]),
  def('crds', 'Definitions', 'CustomResourceDefinition', g('apiextensions.k8s.io', 'v1', 'customresourcedefinitions'), false, 'Custom Resources', 'puzzle', [
    col('group', 'Group', (c) => c?.spec?.group ?? ''),
    col('kind', 'Kind', (c) => c?.spec?.names?.kind ?? ''),
    col('version', 'Version', (c) => arr(c?.spec?.versions).filter((v) => v.served).map((v) => v.name).join(', ')),
    col('scope', 'Scope', (c) => c?.spec?.scope ?? ''),
  ]),
];

const byKey = new Map(catalog.map((d) => [d.key, d]));
const byKind = new Map(catalog.map((d) => [d.kind, d]));

export function defByKey(key: string): ListDef | undefined {
  return byKey.get(key);
}

export function defByKind(kind: string): ListDef | undefined {
  return byKind.get(kind);
}
