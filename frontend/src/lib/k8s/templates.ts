// Starting texts of the create dialog: one per common kind, a skeleton for the rest.
import type { ListDef } from './columns';

const lines = (...l: string[]) => l.join('\n') + '\n';

export function templates(namespace: string): Record<string, string> {
  const ns = namespace || 'default';
  const nsLine = `  namespace: ${ns}`;
  return {
    Deployment: lines(
      'apiVersion: apps/v1', 'kind: Deployment', 'metadata:', '  name: my-app', nsLine, '  labels:', '    app: my-app', 'spec:', '  replicas: 1',
      '  selector:', '    matchLabels:', '      app: my-app', '  template:', '    metadata:', '      labels:', '        app: my-app', '    spec:',
      '      containers:', '        - name: app', '          image: nginx:1.27', '          ports:', '            - containerPort: 80',
      '          resources:', '            requests:', '              cpu: 50m', '              memory: 64Mi',
    ),
    Service: lines(
      'apiVersion: v1', 'kind: Service', 'metadata:', '  name: my-app', nsLine, 'spec:', '  type: ClusterIP', '  selector:', '    app: my-app',
      '  ports:', '    - port: 80', '      targetPort: 80',
    ),
    Pod: lines(
      'apiVersion: v1', 'kind: Pod', 'metadata:', '  name: debug', nsLine, 'spec:', '  restartPolicy: Never', '  containers:', '    - name: debug',
      '      image: busybox:1.36', '      command: ["sleep", "3600"]',
    ),
    ConfigMap: lines('apiVersion: v1', 'kind: ConfigMap', 'metadata:', '  name: my-config', nsLine, 'data:', '  key: value'),
    Secret: lines('apiVersion: v1', 'kind: Secret', 'metadata:', '  name: my-secret', nsLine, 'type: Opaque', 'stringData:', '  password: fill-this'),
    Job: lines(
      'apiVersion: batch/v1', 'kind: Job', 'metadata:', '  name: my-job', nsLine, 'spec:', '  backoffLimit: 2', '  template:', '    spec:',
      '      restartPolicy: Never', '      containers:', '        - name: job', '          image: busybox:1.36', '          command: ["sh", "-c", "echo hello"]',
    ),
    CronJob: lines(
      'apiVersion: batch/v1', 'kind: CronJob', 'metadata:', '  name: my-cronjob', nsLine, 'spec:', '  schedule: "*/15 * * * *"', '  jobTemplate:',
      '    spec:', '      template:', '        spec:', '          restartPolicy: OnFailure', '          containers:', '            - name: job',
      '              image: busybox:1.36', '              command: ["sh", "-c", "date"]',
    ),
    Namespace: lines('apiVersion: v1', 'kind: Namespace', 'metadata:', '  name: my-namespace'),
    Ingress: lines(
      'apiVersion: networking.k8s.io/v1', 'kind: Ingress', 'metadata:', '  name: my-app', nsLine, 'spec:', '  rules:', '    - host: my-app.example.com',
      '      http:', '        paths:', '          - path: /', '            pathType: Prefix', '            backend:', '              service:',
      '                name: my-app', '                port:', '                  number: 80',
    ),
    PersistentVolumeClaim: lines(
      'apiVersion: v1', 'kind: PersistentVolumeClaim', 'metadata:', '  name: my-data', nsLine, 'spec:', '  accessModes:', '    - ReadWriteOnce',
      '  resources:', '    requests:', '      storage: 1Gi',
    ),
  };
}

/** The text the list's Create button starts from: the kind's template, else a skeleton. */
export function createTemplate(def: Pick<ListDef, 'kind' | 'gvr' | 'namespaced'>, namespace: string): string {
  const t = templates(namespace)[def.kind];
  if (t) return t;
  const apiVersion = def.gvr.group ? `${def.gvr.group}/${def.gvr.version}` : def.gvr.version;
  const l = [`apiVersion: ${apiVersion}`, `kind: ${def.kind}`, 'metadata:', `  name: my-${def.kind.toLowerCase()}`];
  if (def.namespaced) l.push(`  namespace: ${namespace || 'default'}`);
  return lines(...l);
}
