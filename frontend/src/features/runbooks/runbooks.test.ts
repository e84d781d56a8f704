import { beforeEach, describe, expect, it } from 'vitest';
import { scriptedRuntime } from '../../lib/testing';
import { useApp } from '../../lib/store';
import { useToastStore } from '../../lib/toast';
import {
  actionContext, actionLink, followAction, insertAt, newRunbook, parseActionLink, searchRunbooks, targetLabel, targetsText,
  type Runbook,
} from './runbooks';

const rb = (p: Partial<Runbook>): Runbook => ({ id: 'x.md', title: 'X', targets: [], updated: '', body: '', ...p });

describe('runbook texts', () => {
  it('labels targets', () => {
    expect(targetLabel({ cluster: 'prod-*', namespace: 'payments', kind: 'Deployment', name: 'ledger-*' })).toBe(
      'cluster prod-* · ns payments · Deployment · ledger-*',
    );
    expect(targetLabel({})).toBe('everything');
    expect(targetsText(rb({ targets: [{ kind: 'Pod' }, { namespace: 'a' }] }))).toBe('Pod; ns a');
    expect(targetsText(rb({}))).toBe('everything');
  });
  it('inserts action links at the cursor, replacing the selection', () => {
    expect(actionLink('ask')).toBe('[Ask the assistant](tarnwick:ask?q=What%20is%20wrong%3F)');
    expect(actionLink('open')).toBe('[Open](tarnwick:open?kind=Deployment&name=NAME)');
    expect(actionLink('report')).toBe('[Incident report](tarnwick:report)');
    expect(insertAt('abcdef', 2, 4, 'XY')).toEqual({ text: 'abXYef', cursor: 4 });
  });
  it('starts a new runbook with the default body and one target row', () => {
    const r = newRunbook({ namespace: 'shop' });
    expect(r.targets).toEqual([{ cluster: '', namespace: 'shop', kind: '', name: '' }]);
    expect(r.body.split('\n')[0]).toBe('## Check');
    expect(r.body.endsWith('post it in #incidents.\n')).toBe(true);
  });
  it('searches title, body and target labels', () => {
    const list = [rb({ id: 'a', title: 'Disk' }), rb({ id: 'b', body: 'restart DB' }), rb({ id: 'c', targets: [{ namespace: 'pay' }] })];
    expect(searchRunbooks(list, 'disk').map((r) => r.id)).toEqual(['a']);
    expect(searchRunbooks(list, 'db').map((r) => r.id)).toEqual(['b']);
    expect(searchRunbooks(list, 'ns pay').map((r) => r.id)).toEqual(['c']);
    expect(searchRunbooks(list, 'nothing')).toEqual([]);
  });
  it('takes the action context from the first concrete target', () => {
    const x = { cluster: 'c', namespace: 'ops' };
    const r = rb({ targets: [{ kind: 'Deployment', name: 'web-*' }, { namespace: 'payments', kind: 'Deployment', name: 'ledger-sync' }] });
    expect(actionContext(r, x)).toEqual({ cluster: 'c', namespace: 'payments', kind: 'Deployment', name: 'ledger-sync' });
    expect(actionContext(rb({ targets: [{ namespace: 'p*', kind: 'Pod', name: 'a' }] }), x).namespace).toBe('ops');
    const obj = { ...x, kind: 'Pod', name: 'p' };
    expect(actionContext(r, obj)).toBe(obj);
    expect(actionContext(rb({ targets: [{ kind: 'Pod' }] }), x)).toBe(x);
  });
  it('reads action links', () => {
    expect(parseActionLink('tarnwick:logs?tab=events')?.action).toBe('logs');
    expect(parseActionLink('tarnwick:logs?tab=events')?.params.get('tab')).toBe('events');
    expect(parseActionLink('tarnwick:open?kind=Secret&name=db')?.params.get('kind')).toBe('Secret');
    expect(parseActionLink('not a link')).toBeNull();
  });
});

describe('following action links', () => {
  const cluster = { id: 'c1', name: 'prod', context: 'prod', sourceKind: 'file' };
  let rt: ReturnType<typeof scriptedRuntime>;
  const toasts = () => useToastStore.getState().toasts.map((t) => [t.title, t.detail ?? '']);
  beforeEach(() => {
    rt = scriptedRuntime({
      'Kube.Resources': [{ group: 'example.com', version: 'v1', resource: 'widgets', kind: 'Widget', namespaced: true, verbs: [] }],
      'Kube.Get': (_c: unknown, _g: unknown, _ns: unknown, name: unknown) => {
        if (name === 'gone') throw new Error('not found');
        return { metadata: { name, namespace: 'shop' } };
      },
      'Clusters.SetActive': null,
    });
    useToastStore.setState({ toasts: [] });
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    useApp.setState({ clusters: [cluster as any], active: 'c1', views: { c1: { section: 'runbooks', namespace: 'shop', details: [], filter: '' } }, dialog: null });
  });
  const ctx = { cluster: 'c1', namespace: 'shop', kind: 'Deployment', name: 'web' };

  it('opens tabs on top of the open details, with the query replacing the context', async () => {
    await followAction('tarnwick:logs?tab=events', ctx);
    await followAction('tarnwick:open?kind=Secret&name=db', ctx);
    await followAction('tarnwick:yaml?kind=Node&name=n1&namespace=shop', ctx);
    const d = useApp.getState().views.c1.details;
    expect(d.map((e) => [e.kind, e.namespace, e.name, e.tab])).toEqual([
      ['Deployment', 'shop', 'web', 'events'],
      ['Secret', 'shop', 'db', 'overview'],
      ['Node', '', 'n1', 'yaml'],
    ]);
  });
  it('opens the report dialog for the object', async () => {
    await followAction('tarnwick:report', ctx);
    expect(useApp.getState().dialog).toMatchObject({ kind: 'report', cluster: 'c1', object: 'Deployment', namespace: 'shop', name: 'web' });
  });
  it('says what is wrong with a link', async () => {
    await followAction('tarnwick:restart', { cluster: 'c1', namespace: 'shop' });
    await followAction('tarnwick:logs?kind=Gizmo&name=x', ctx);
    await followAction('tarnwick:frobnicate', ctx);
    await followAction('tarnwick:restart?name=gone', ctx);
    expect(toasts()).toEqual([
      ['“restart” needs an object', "Add kind= and name= to the link, or read the runbook from the object's details."],
      ['Tarnwick does not know the kind Gizmo', ''],
      ['Runbooks have no action “frobnicate”', 'logs, restart, scale, report, events, history, map, yaml, open, delete, ask'],
      ['Deployment gone is not there', 'not found'],
    ]);
    expect(rt.named('Kube.Get').length).toBe(1);
  });
  it('resolves kinds the cluster serves and activates the context cluster', async () => {
    useApp.setState({ active: 'other' });
    await followAction('tarnwick:open?kind=Widget&name=w', ctx);
    expect(useApp.getState().active).toBe('c1');
    expect(useApp.getState().views.c1.details.at(-1)).toMatchObject({ kind: 'Widget', gvr: { resource: 'widgets' } });
  });
});
