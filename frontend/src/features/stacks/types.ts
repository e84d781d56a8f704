// The records the Stacks service hands the page, as it writes them.

export interface StackField {
  key: string;
  label: string;
  type?: string;
  default?: string;
  hint?: string;
  placeholder?: string;
  options?: string[];
  section?: string;
  showIf?: string;
  pattern?: string;
  required?: boolean;
  generate?: boolean;
  advanced?: boolean;
}

export interface StackHelm {
  repo?: string;
  chart: string;
  version?: string;
  values?: string;
}

export interface StackComponent {
  name: string;
  title?: string;
  when?: string;
  namespace?: string;
  helm?: StackHelm;
  urls?: string[];
  manifest?: string;
}

export interface StackAccess {
  label: string;
  service: string;
  port: number;
  scheme?: string;
  path?: string;
  domain?: string;
  tls?: string;
  noOpen?: boolean;
  user?: string;
  password?: string;
  passwordSecret?: string;
}

export interface Stack {
  id: string;
  name: string;
  category: string;
  description?: string;
  namespace: string;
  requires?: string;
  tags?: string[];
  fields?: StackField[];
  components: StackComponent[];
  access?: StackAccess[];
  notes?: string;
  source?: string;
  needsHelm?: boolean;
}

export interface StackCatalog {
  stacks: Stack[];
  errors: string[];
  folder: string;
  helmInstalled: boolean;
}

export interface StackLink {
  label: string;
  url: string;
  copy?: boolean;
}

export interface StackStep {
  name: string;
  title: string;
  status: string;
  detail?: string;
}

export interface StackJob {
  id: string;
  cluster: string;
  namespace: string;
  stack: string;
  name: string;
  action: string;
  state: string;
  error?: string;
  notes?: string;
  links?: StackLink[];
  started: string;
  finished?: string;
  steps: StackStep[];
  output?: string[];
}

export interface InstalledComponent {
  name: string;
  kind: string;
  source: string;
  objects: number;
}

export interface InstalledStack {
  id: string;
  name: string;
  namespace: string;
  status: string;
  error?: string;
  installed: string;
  updated: string;
  components: InstalledComponent[];
  values: Record<string, string>;
  inCatalog: boolean;
  access: StackAccess[];
  links: StackLink[];
}

export interface StackRequest {
  stack: string;
  namespace: string;
  values: Record<string, string>;
  overrides?: Record<string, string>;
}

export interface PlannedComponent {
  name: string;
  title: string;
  kind: string;
  source: string;
  namespace: string;
  content: string;
  overridden?: boolean;
  skipped?: boolean;
  error?: string;
}

export interface StackPlan {
  values: Record<string, string>;
  fieldErrors: Record<string, string>;
  components: PlannedComponent[];
  warnings: string[];
  helmMissing: boolean;
  installed?: InstalledStack;
}

export interface IngressAddress {
  service: string;
  address: string;
  private?: boolean;
}

export interface StackClusterOptions {
  ingressClasses: string[];
  defaultIngressClass: string;
  clusterIssuers: string[];
  storageClasses: string[];
  defaultStorageClass: string;
  ingressAddresses: IngressAddress[];
  nodeAddresses: string[];
  apiServerHost?: string;
}
