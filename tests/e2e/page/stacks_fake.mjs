// A scripted Stacks service for the page's stacks tests: a catalogue, installs per cluster,
// plans worked out from the request as the back end would, jobs followed through a channel.
// `stackAnswers` runs in the page before the app loads, after the registry's answers.

export function stackAnswers() {
  const a = window.__answers;
  const f = window.__fake;
  const field = (key, over = {}) => ({ key, label: over.label ?? key, ...over });
  const stacks = [
    { id: 'mine', name: 'My tools', category: 'Alpha', namespace: 'mine', source: 'user', description: 'Things of my own.',
      components: [{ name: 'app', title: 'App (web)', manifest: 'kind: ConfigMap' }] },
    { id: 'pg', name: 'PostgreSQL', category: 'Database', namespace: 'db', source: 'builtin', tags: ['sql'],
      description: 'A database cluster run by an operator.', requires: 'a default storage class',
      components: [{ name: 'operator', title: 'CloudNativePG (operator)', urls: ['https://example.com/cnpg.yaml'] }, { name: 'db', title: 'Cluster', manifest: 'kind: Cluster' }] },
    { id: 'pg-copy', name: 'PostgreSQL (copy)', category: 'Database', namespace: 'db', source: 'user',
      description: 'My copy.', components: [{ name: 'db', title: 'Cluster', manifest: 'kind: Cluster' }] },
    { id: 'valkey', name: 'Valkey', category: 'Database', namespace: 'valkey', source: 'builtin', description: 'A key-value store.',
      components: [{ name: 'valkey', title: 'Valkey', manifest: 'kind: StatefulSet' }] },
    { id: 'loki', name: 'Loki logging', category: 'Logging', namespace: 'logs', source: 'builtin', needsHelm: true,
      description: 'Logs of every pod, searchable in Grafana.',
      fields: [field('grafanaDomain', { type: 'domain', section: 'Domain', label: 'Grafana domain' }), field('tlsIssuer', { type: 'clusterIssuer', section: 'Domain', label: 'Certificates' })],
      components: [{ name: 'loki', title: 'Loki', helm: { repo: 'https://grafana.github.io/helm-charts', chart: 'loki' } }, { name: 'grafana', title: 'Grafana (dashboards)', helm: { repo: 'https://grafana.github.io/helm-charts', chart: 'grafana' } }],
      access: [{ label: 'Grafana', service: 'grafana', port: 80, domain: 'grafanaDomain', tls: 'tlsIssuer', passwordSecret: 'grafana/admin-password' }],
      notes: 'Open **Grafana**. <img src=x onerror="window.__pwned=1"> [docs](https://grafana.com/docs)' },
    { id: 'ingress', name: 'Traefik + cert-manager', category: 'Networking', namespace: 'ingress', source: 'builtin', needsHelm: true,
      components: [{ name: 'traefik', title: 'Traefik', helm: { repo: 'https://traefik.github.io/charts', chart: 'traefik' } }] },
    { id: 'prom', name: 'Prometheus', category: 'Monitoring', namespace: 'monitoring', source: 'builtin', needsHelm: true,
      description: 'Metrics and alerts.', components: [{ name: 'kps', title: 'kube-prometheus-stack', helm: { repo: 'https://prometheus-community.github.io/helm-charts', chart: 'kube-prometheus-stack' } }] },
    { id: 'demo', name: 'Demo', category: 'Other', namespace: 'demo', source: 'builtin', requires: 'nothing much',
      description: 'Every kind of setting.',
      fields: [
        field('title', { label: 'Title', placeholder: 'A title', hint: 'Shown on the page.' }),
        field('adminPassword', { type: 'password', generate: true, label: 'Admin password' }),
        field('size', { type: 'number', required: true, label: 'Size', default: '3' }),
        field('cache', { type: 'bool', label: 'Cache' }),
        field('cacheSize', { label: 'Cache size', showIf: 'cache' }),
        field('mode', { type: 'select', options: ['small', 'large'], default: 'small', label: 'Mode' }),
        field('contact', { type: 'email', label: 'Contact' }),
        field('domain', { type: 'domain', section: 'Domain', label: 'Domain' }),
        field('issuer', { type: 'clusterIssuer', section: 'Domain', label: 'Issuer' }),
        field('ingressClass', { type: 'ingressClass', section: 'Domain', label: 'Ingress class' }),
        field('storage', { type: 'storageClass', section: 'Storage', label: 'Storage class', default: 'fast' }),
        field('retention', { section: 'Storage', label: 'Retention', required: true, advanced: true }),
      ],
      components: [
        { name: 'app', title: 'App', manifest: 'kind: Deployment' },
        { name: 'chart', title: 'Chart', helm: { repo: 'https://charts.example.com', chart: 'thing' } },
        { name: 'extra', title: 'Extra', when: 'cache', manifest: 'kind: ConfigMap' },
        { name: 'crds', title: 'CRDs', namespace: 'demo-system', urls: ['https://example.com/crds.yaml'] },
      ],
      access: [{ label: 'Demo', service: 'demo', port: 80, domain: 'domain', tls: 'issuer', path: '/ui' }, { label: 'Hook', service: 'hook', port: 80, domain: 'domain', noOpen: true }] },
  ];
  const s = {
    catalog: { stacks, errors: ['broken.yaml: invalid stack: yaml: line 2', 'other.yaml: give the stack a name'], folder: '/data/stacks', helmInstalled: false },
    installed: {},
    options: { ingressClasses: ['traefik'], defaultIngressClass: 'traefik', clusterIssuers: ['letsencrypt'], storageClasses: ['standard'], defaultStorageClass: '', ingressAddresses: [], nodeAddresses: [] },
    holdOptions: false,
    heldOptions: [],
    hold: false,
    held: [],
    warnings: [],
    helmMissing: false,
    compErrors: {},
    recorded: {},
    jobs: 0,
    follows: [],
    sources: { pg: 'id: pg\nname: PostgreSQL\ncategory: Database\ncomponents: []\n', loki: 'id: loki\nname: Loki logging\n' },
    checks: [],
  };
  window.__stacks = s;
  const find = (id) => stacks.find((x) => x.id === id);
  let generated = 0;
  s.plan = (req) => {
    const st = find(req.stack);
    const ns = (req.namespace ?? '').trim() || st.namespace;
    const rec = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/.test(ns) ? s.recorded[ns] : undefined;
    const values = {};
    const fieldErrors = {};
    for (const fd of st.fields ?? []) {
      let v = fd.key in req.values ? req.values[fd.key] : rec && fd.key in rec.values ? rec.values[fd.key] : (fd.default ?? '');
      if (fd.type !== 'password') v = v.trim();
      if (fd.type === 'password' && !v && fd.generate) v = `made-${++generated}`;
      if (fd.type === 'bool' && !v) v = 'false';
      values[fd.key] = v;
      const shown = !fd.showIf || (values[fd.showIf] && values[fd.showIf] !== 'false');
      if (!v && fd.required && shown) fieldErrors[fd.key] = 'required';
      if (v && fd.type === 'domain' && !v.includes('.')) fieldErrors[fd.key] = 'not a domain such as logs.example.com';
    }
    if (!/^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/.test(ns)) fieldErrors.namespace = 'lowercase letters, digits and dashes';
    const overrides = req.overrides ?? {};
    const components = st.components.map((c) => {
      const kind = c.helm ? 'helm' : c.urls ? 'urls' : 'manifest';
      const p = { name: c.name, title: c.title, kind, source: c.helm ? `${c.helm.repo} ${c.helm.chart}` : c.urls ? c.urls.join('\n') : 'manifest', namespace: c.namespace ?? ns, content: '' };
      if (c.when && values[c.when] !== 'true') return { ...p, skipped: true };
      p.content = kind === 'manifest' ? c.manifest : '';
      if (c.name in overrides && kind !== 'urls') {
        p.content = overrides[c.name];
        p.overridden = true;
      }
      if (s.compErrors[c.name]) p.error = s.compErrors[c.name];
      return p;
    });
    const plan = { values, fieldErrors, components, warnings: s.warnings, helmMissing: !!st.needsHelm && s.helmMissing };
    if (rec) plan.installed = rec;
    return plan;
  };
  a['Stacks.Catalog'] = () => s.catalog;
  a['Stacks.Installed'] = ([cluster]) => {
    if (s.installedError) throw new Error(s.installedError);
    return s.installed[cluster] ?? [];
  };
  a['Stacks.Plan'] = ([, req], m) => {
    if (s.hold) {
      s.held.push({ id: m.id, req });
      return f.PENDING;
    }
    return s.plan(req);
  };
  a['Stacks.ClusterOptions'] = (args, m) => {
    if (s.holdOptions) {
      s.heldOptions.push(m.id);
      return f.PENDING;
    }
    return s.options;
  };
  a['Stacks.Install'] = () => String(++s.jobs);
  a['Stacks.Uninstall'] = () => String(++s.jobs);
  a['Stacks.Follow'] = ([id, ch]) => {
    s.follows.push({ id, ch: ch.$channel });
    return f.PENDING;
  };
  a['Stacks.Cancel'] = () => null;
  a['Stacks.Open'] = ([, ns, , i]) => `http://localhost:5555${i ? `/${i}` : ''}`;
  a['Stacks.Password'] = () => 'Sup3r-Secret-pw';
  a['Stacks.Source'] = ([id]) => {
    if (!(id in s.sources)) throw new Error(`there is no stack "${id}"`);
    return s.sources[id];
  };
  a['Stacks.Check'] = ([text]) => {
    s.checks.push(text);
    if (!text.includes('name:')) throw new Error('give the stack a name');
    const id = /^id: (.*)$/m.exec(text)?.[1] ?? 'x';
    const name = /^name: (.*)$/m.exec(text)?.[1] ?? 'x';
    return { id, name, category: 'Other', namespace: id, components: [{ name: 'app' }], fields: [{ key: 'a' }, { key: 'b' }], needsHelm: /^[^#\n]*helm:/m.test(text) };
  };
  a['Stacks.Save'] = ([text]) => a['Stacks.Check']([text]);
  a['Stacks.Delete'] = () => null;
  a['Stacks.Reveal'] = () => null;
  a['Kube.OpenURL'] = () => null;
  // Seventeen pods in the namespace "crowd", for the job view's panel.
  const watch = a['Kube.Watch'];
  a['Kube.Watch'] = (args, m) => {
    const [, gvr, ns, stream] = args;
    if (gvr.resource === 'pods' && (ns === 'crowd' || ns === 'empty')) {
      const items = ns === 'empty' ? [] : Array.from({ length: 17 }, (_, i) => ({
        metadata: { name: `p-${String(i).padStart(2, '0')}`, namespace: ns, uid: `u${i}` },
        spec: { containers: [{ name: 'c' }] },
        status: { phase: 'Running', containerStatuses: [{ name: 'c', ready: true, state: { running: {} } }] },
      }));
      setTimeout(() => f.chan(stream.$channel, { type: 'SYNC', items }), 5);
      return f.PENDING;
    }
    return watch(args, m);
  };
}
