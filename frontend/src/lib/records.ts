// Records the back end hands to the page, as far as the page shell reads them.

export interface Cluster {
  id: string;
  name: string;
  context: string;
  server: string;
  namespace: string;
  source: string;
  sourceKind: 'default' | 'file' | 'stored' | 'snapshot' | string;
  color?: string;
  hidden: boolean;
  production: boolean;
  readOnly: boolean;
  agent: string;
  current: boolean;
}

export interface SourceError {
  source: string;
  error: string;
}

export interface ClusterList {
  clusters: Cluster[];
  errors: SourceError[];
}

export interface AppState {
  active: string;
  namespaces: Record<string, string>;
  theme: string;
}

export interface ClusterStatus {
  ok: boolean;
  version?: string;
  error?: string;
}

export interface ClusterPrefs {
  alias?: string;
  color?: string;
  hidden?: boolean;
  production?: boolean;
  readOnly?: boolean;
  agent?: string;
}

export interface ImpactItem {
  severity: 'danger' | 'warning' | 'info' | string;
  text: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  [k: string]: any;
}

export interface ObjectDiff {
  action: string;
  kind: string;
  namespace: string;
  name: string;
  before?: string;
  after?: string;
}
