// The run form: the stack's settings as the back end plans them, its components, Run or Update.
import { ChevronDown, ChevronRight, Play, TriangleAlert } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Stacks, errorText } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { formatAge } from '../../lib/k8s/format';
import type { Cluster } from '../../lib/records';
import { useApp } from '../../lib/store';
import { Avatar } from '../../ui/Avatar';
import { Badge, ErrorBox } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { DomainBox } from './DomainBox';
import { StackFieldRow } from './Fields';
import { runStack } from './flows';
import { CategoryIcon } from './icons';
import { fieldGroups, runBlocked } from './logic';
import { PlannedComponents } from './PlannedComponents';
import { Planner } from './planner';
import { findStack } from './store';
import type { Stack, StackClusterOptions, StackPlan, StackRequest } from './types';

interface Props {
  cluster: Cluster;
  stack: Stack;
  namespace?: string;
  onClose: () => void;
  onJob: (id: string) => void;
}

type Values = Record<string, string>;

function usePlanner(cluster: string, initialNs: string) {
  const [plan, setPlan] = useState<StackPlan | null>(null);
  const [values, setValues] = useState<Values | null>(null);
  const [error, setError] = useState('');
  const loadedFrom = useRef(initialNs);
  // The next answer fills the form's values: the first plan, or one made afresh for an install.
  const fresh = useRef(true);
  const planner = useRef<Planner<StackRequest, StackPlan> | null>(null);
  if (!planner.current) {
    planner.current = new Planner<StackRequest, StackPlan>(
      (req) => Stacks.plan(cluster, req),
      (p, req) => {
        setError('');
        const inst = p?.installed;
        if (inst && inst.namespace !== loadedFrom.current) {
          // Another install's recorded settings: start from them.
          loadedFrom.current = inst.namespace;
          fresh.current = true;
          setValues(null);
          planner.current!.now({ ...req, values: {} });
          return;
        }
        setPlan(p);
        if (fresh.current) {
          fresh.current = false;
          setValues({ ...(p?.values ?? {}) });
        }
      },
      (e) => setError(errorText(e)),
    );
  }
  useEffect(() => () => planner.current?.stop(), []);
  return { plan, values, setValues, error, setError, planner: planner.current };
}

export function RunForm({ cluster, stack, namespace: given, onClose, onJob }: Props) {
  const [namespace, setNamespace] = useState(given || stack.namespace);
  const [overrides, setOverrides] = useState<Values>({});
  const [options, setOptions] = useState<StackClusterOptions | null>(null);
  const [more, setMore] = useState(false);
  const [expanded, setExpanded] = useState('');
  const [busy, setBusy] = useState(false);
  const { plan, values, setValues, error, setError, planner } = usePlanner(cluster.id, namespace);

  const request = (ns: string, vals: Values, ovr: Values): StackRequest => {
    const r: StackRequest = { stack: stack.id, namespace: ns, values: vals };
    if (Object.keys(ovr).length) r.overrides = ovr;
    return r;
  };

  useEffect(() => {
    planner.now(request(namespace, {}, {}));
    let live = true;
    Promise.resolve()
      .then(() => Stacks.clusterOptions(cluster.id))
      .then((o: StackClusterOptions) => live && o && setOptions(o), () => {});
    return () => {
      live = false;
    };
    // Once, when the form opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = (ns: string, vals: Values, ovr: Values) => planner.later(request(ns, vals, ovr));
  const setField = (key: string, v: string) => {
    const next = { ...(values ?? {}), [key]: v };
    setValues(next);
    change(namespace, next, overrides);
  };
  const setNs = (v: string) => {
    const ns = v.trim();
    setNamespace(ns);
    change(ns, values ?? {}, overrides);
  };
  const setOverride = (name: string, text: string | null) => {
    const next = { ...overrides };
    if (text === null) delete next[name];
    else next[name] = text;
    setOverrides(next);
    change(namespace, values ?? {}, next);
  };

  const errors = plan?.fieldErrors ?? {};
  const fields = stack.fields ?? [];
  const groups = useMemo(() => (values ? fieldGroups(fields, values) : []), [fields, values]);
  const advanced = groups.filter((g) => !g.domain).flatMap((g) => g.fields.filter((f) => f.advanced));
  const needsLook = advanced.some((f) => errors[f.key]);
  const blocked = runBlocked(plan);
  const update = !!plan?.installed;
  const verb = update ? 'Update' : 'Run';

  const run = async () => {
    if (cluster.readOnly || blocked || !values) return;
    if (cluster.production) {
      const n = plan!.components.filter((c) => !c.skipped).length;
      const a = await ask({
        title: `Run ${stack.name} in production?`,
        message: `${n} components are installed into ${namespace} of ${cluster.name}.`,
        confirmLabel: 'Run',
        danger: true,
        typeToConfirm: cluster.name,
      });
      if (!a.ok) return;
    }
    setBusy(true);
    setError('');
    try {
      const id = await Stacks.install(cluster.id, request(namespace, values, overrides));
      planner.stop();
      onJob(String(id));
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  const ingress = findStack('ingress');
  const field = (f: (typeof fields)[number]) => (
    <StackFieldRow key={f.key} field={f} value={values?.[f.key] ?? ''} error={errors[f.key]} options={options} onChange={(v) => setField(f.key, v)} />
  );

  const footer = (
    <>
      <span className="stack-target">
        <Avatar cluster={cluster} size={18} />
        <span> into </span>
        <b>{cluster.name}</b>
        <span> / </span>
        <span className="mono">{namespace}</span>
      </span>
      <span className="grow" />
      <Button variant="ghost" onClick={onClose}>Cancel</Button>
      <Button variant="primary" icon={Play} busy={busy} disabled={!!blocked || cluster.readOnly}
        title={cluster.readOnly ? `${cluster.name} is read-only` : undefined} onClick={() => void run()}>
        {verb}
      </Button>
    </>
  );

  return (
    <Modal className="stack-dialog stack-run" width={760} onClose={onClose} footer={footer}
      title={<span className="stack-dialog-title"><CategoryIcon category={stack.category} /> {`${verb} ${stack.name}`}</span>}>
      {stack.description && <p className="stack-description">{stack.description}</p>}
      {stack.requires && <p className="muted small">Needs: {stack.requires}</p>}
      {plan?.installed && (
        <div className="bar bar-info stack-bar stack-existing">
          <span className="bar-text">
            {plan.installed.name} is already in {plan.installed.namespace} <Badge>{plan.installed.status}</Badge>, updated {formatAge(plan.installed.updated, Date.now())} ago. Running it again updates it with these settings.
          </span>
        </div>
      )}
      {plan?.helmMissing && (
        <ErrorBox title="The helm command is not installed" message="This stack installs Helm charts. Install Helm (sudo snap install helm --classic), then try again." />
      )}
      {(plan?.warnings ?? []).map((w, i) => (
        <div key={i} className="bar bar-warn stack-bar stack-warning">
          <TriangleAlert size={14} aria-hidden />
          <span className="bar-text">{w}</span>
        </div>
      ))}
      <div className="stack-field" data-field="namespace">
        <label className="field-label" htmlFor="stack-namespace">Namespace<span className="tone-bad"> *</span></label>
        <input id="stack-namespace" className="input mono" spellCheck={false} value={namespace} onChange={(e) => setNs(e.target.value)} />
        {errors.namespace ? <span className="field-hint tone-bad">{errors.namespace}</span> : <span className="field-hint">Made if it is missing.</span>}
      </div>
      {values &&
        groups.map((g) =>
          g.domain ? (
            <DomainBox key={g.section} stack={stack} fields={g.fields} values={values} errors={errors} options={options}
              onChange={setField} onRunIngress={ingress ? () => runStack(cluster.id, 'ingress') : undefined} />
          ) : g.fields.some((f) => !f.advanced) ? (
            <section key={g.section} className="stack-group">
              {g.section && <h3 className="stack-group-title">{g.section}</h3>}
              {g.fields.filter((f) => !f.advanced).map(field)}
            </section>
          ) : null,
        )}
      {values && advanced.length > 0 && (
        <section className="stack-more">
          <button type="button" className="link stack-more-toggle" aria-expanded={more} onClick={() => setMore(!more)}>
            {more ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
            {' More settings'}
            {!more && needsLook && <span className="tone-bad"> · needs a look</span>}
          </button>
          {more && advanced.map(field)}
        </section>
      )}
      {plan && (
        <PlannedComponents components={plan.components} namespace={namespace} overrides={overrides} expanded={expanded}
          onExpand={setExpanded} onOverride={setOverride} />
      )}
      {error && <ErrorBox title={`Could not ${verb.toLowerCase()} ${stack.name}`} message={error} />}
    </Modal>
  );
}
