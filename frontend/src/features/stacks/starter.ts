// The text a new stack starts from: a small working example that says how stacks are written.
export const starterText = `# A stack is a set of components installed together into one namespace.
# The components run in order; each is one of:
#   - a Helm chart (needs the helm command on this computer),
#   - manifests downloaded from addresses (urls),
#   - manifests written here (manifest).
# Values, manifests and addresses are templates of the fields below, for example
#   {{ .replicas }}                  a field's value
#   {{ .Namespace }}                 the namespace of the run
#   {{ if .withCache }}…{{ end }}    only when a bool field is on
#   {{ quote .adminPassword }}       a value as a quoted string
id: my-stack
name: My stack
category: Other
description: A web server with its service, as an example to change.
namespace: my-stack
fields:
  - key: replicas
    label: Replicas
    type: number
    default: "1"
    pattern: ^[1-9]$
    hint: How many copies of the web server run.
  - key: adminPassword
    label: Admin password
    type: password
    generate: true
    hint: Leave it empty and one is made for you.
  - key: withCache
    label: Add a cache
    type: bool
    default: "false"
components:
  - name: app
    title: Web server
    manifest: |
      apiVersion: v1
      kind: Secret
      metadata:
        name: app
      stringData:
        password: {{ quote .adminPassword }}
      ---
      apiVersion: apps/v1
      kind: Deployment
      metadata:
        name: app
      spec:
        replicas: {{ .replicas }}
        selector:
          matchLabels:
            app: app
        template:
          metadata:
            labels:
              app: app
          spec:
            containers:
              - name: web
                image: nginx:1.27
                ports:
                  - containerPort: 80
                env:
                  - name: APP_PASSWORD
                    valueFrom:
                      secretKeyRef:
                        name: app
                        key: password
      ---
      apiVersion: v1
      kind: Service
      metadata:
        name: app
      spec:
        selector:
          app: app
        ports:
          - port: 80
            targetPort: 80
  # A Helm chart, installed only while "Add a cache" is on:
  # - name: cache
  #   title: Valkey (cache)
  #   when: withCache
  #   helm:
  #     repo: https://charts.bitnami.com/bitnami
  #     chart: valkey
  #     values: |
  #       architecture: standalone
  # Manifests downloaded from an address, into a namespace of their own:
  # - name: operator
  #   namespace: my-stack-system
  #   urls:
  #     - https://example.com/operator/v1.0.0/install.yaml
access:
  - label: App
    service: app
    port: 80
    password: adminPassword
notes: |
  **My stack** runs in \`{{ .Namespace }}\`. Inside the cluster the app is at
  \`http://app.{{ .Namespace }}.svc:80\`.
`;
