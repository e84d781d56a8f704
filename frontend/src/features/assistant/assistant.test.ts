import { describe, expect, it } from 'vitest';
import {
  boxRows, canTest, finish, fold, formOf, piecesOf, reopened, switchProvider, tokenLine, toggleKey, toolLabel, turnsJSON, turnsString, viewOf,
  type AssistantTurn, type ChatEvent,
} from './assistant';

const empty = (): AssistantTurn => ({ role: 'assistant', parts: [], done: false });
const run = (evs: ChatEvent[]) => evs.reduce(fold, empty());

describe('folding streamed events into the turn', () => {
  it.each<[string, ChatEvent[], unknown]>([
    ['text merges into the last text part', [{ type: 'text', text: 'He' }, { type: 'text', text: 'llo' }], [{ kind: 'text', text: 'Hello' }]],
    ['thinking then text are two parts', [{ type: 'thinking', text: 'a' }, { type: 'thinking', text: 'b' }, { type: 'text', text: 'c' }],
      [{ kind: 'thinking', text: 'ab' }, { kind: 'text', text: 'c' }]],
    ['text after a tool starts a new part', [{ type: 'text', text: 'a' }, { type: 'tool_start', tool: 'get_resource', toolId: 't1' }, { type: 'text', text: 'b' }],
      [{ kind: 'text', text: 'a' }, { kind: 'tool', id: 't1', tool: 'get_resource', input: '', status: 'running', result: '', write: false }, { kind: 'text', text: 'b' }]],
    ['tool_end replaces its start by id', [
      { type: 'tool_start', tool: 'scale', toolId: 't1', write: true }, { type: 'tool_start', tool: 'get_logs', toolId: 't2' },
      { type: 'tool_end', tool: 'scale', toolId: 't1', input: 'dev kind=Deployment replicas=3', text: 'scaled', write: true },
    ], [
      { kind: 'tool', id: 't1', tool: 'scale', input: 'dev kind=Deployment replicas=3', status: 'ok', result: 'scaled', write: true },
      { kind: 'tool', id: 't2', tool: 'get_logs', input: '', status: 'running', result: '', write: false },
    ]],
    ['a tool_end without a start is appended, an error', [{ type: 'tool_end', tool: 'get_logs', toolId: 'x', text: 'no pod', isError: true }],
      [{ kind: 'tool', id: 'x', tool: 'get_logs', input: '', status: 'error', result: 'no pod', write: false }]],
    ['notes', [{ type: 'note', text: 'a declined; b continues' }, { type: 'note', text: 'The model declined this request.', isError: true }],
      [{ kind: 'note', text: 'a declined; b continues', error: false }, { kind: 'note', text: 'The model declined this request.', error: true }]],
  ])('%s', (_, evs, parts) => {
    expect(run(evs).parts).toEqual(parts);
  });

  it('done with its tokens, and 0 where absent', () => {
    expect(run([{ type: 'done', inputTokens: 12000, cachedTokens: 6000, outputTokens: 800 }])).toMatchObject({ done: true, tokens: { input: 12000, cached: 6000, output: 800 } });
    expect(run([{ type: 'done' }]).tokens).toEqual({ input: 0, cached: 0, output: 0 });
  });

  it('leaves the turn it was given as it was', () => {
    const t = run([{ type: 'text', text: 'a' }]);
    const before = JSON.stringify(t);
    fold(t, { type: 'text', text: 'b' });
    expect(JSON.stringify(t)).toBe(before);
  });

  it('the end of an exchange stops running tools and keeps the error', () => {
    const t = finish(run([{ type: 'tool_start', tool: 'scale', toolId: 't1', write: true }, { type: 'tool_start', tool: 'x', toolId: 't2' },
      { type: 'tool_end', toolId: 't2', tool: 'x', text: 'fine' }]), 'boom');
    expect(t.done).toBe(true);
    expect(t.error).toBe('boom');
    expect(t.parts.map((p) => p.kind === 'tool' && [p.status, p.result])).toEqual([['error', 'stopped'], ['ok', 'fine']]);
  });
});

it('reopened turns: a list, every assistant turn done', () => {
  expect(reopened({ turns: [] })).toEqual([]);
  expect(reopened(null)).toEqual([]);
  expect(reopened([{ role: 'user', text: 'hi', view: 'All clusters' }, { role: 'assistant', parts: [], done: false }, 7])).toEqual([
    { role: 'user', text: 'hi', view: 'All clusters' }, { role: 'assistant', parts: [], done: true },
  ]);
});

describe('the view and its label', () => {
  const clusters = [{ id: 'c1', name: 'kind-dev' }] as never;
  const gvr = { group: '', version: 'v1', resource: 'pods' };
  it.each<[string, Parameters<typeof viewOf>[0], unknown, string]>([
    ['no cluster', { active: null, clusters, views: {} }, {}, 'All clusters'],
    ['all namespaces', { active: 'c1', clusters, views: { c1: { section: 'pods', namespace: '', details: [], filter: '' } } },
      { cluster: 'c1', section: 'pods' }, 'kind-dev · all namespaces'],
    ['a namespaced object', { active: 'c1', clusters, views: { c1: { section: 'pods', namespace: 'team-a', details: [
      { gvr, kind: 'Pod', namespace: 'team-b', name: 'old' }, { gvr, kind: 'Pod', namespace: 'team-a', name: 'web-1' }], filter: '' } } },
    { cluster: 'c1', namespace: 'team-a', section: 'pods', kind: 'Pod', name: 'team-a/web-1' }, 'kind-dev · team-a · Pod web-1'],
    ['a cluster-scoped object', { active: 'c1', clusters, views: { c1: { section: 'nodes', namespace: '', details: [
      { gvr, kind: 'Node', namespace: '', name: 'node-1' }], filter: '' } } },
    { cluster: 'c1', section: 'nodes', kind: 'Node', name: 'node-1' }, 'kind-dev · all namespaces · Node node-1'],
  ])('%s', (_, app, view, label) => {
    expect(viewOf(app)).toEqual({ view, label });
  });
});

it.each([
  [{ input: 12000, cached: 6000, output: 800 }, '12.0k in (50% cached) · 0.8k out'],
  [{ input: 12000, cached: 0, output: 800 }, '12.0k in · 0.8k out'],
  [{ input: 3, cached: 1, output: 0 }, '0.0k in (33% cached) · 0.0k out'],
  [{ input: 0, cached: 0, output: 50 }, ''],
  [undefined, ''],
])('the token line of %j', (t, want) => expect(tokenLine(t)).toBe(want));

it('the box grows from 2 to 8 rows', () => {
  expect(['', 'a', 'a\nb', 'a\nb\nc', 'a\n'.repeat(7), 'a\n'.repeat(20)].map(boxRows)).toEqual([2, 2, 2, 3, 8, 8]);
});

it('tool labels, and a tool without one by its name', () => {
  expect(['get_resource', 'scale', 'cluster_overview', 'get_runbooks', 'toString'].map(toolLabel)).toEqual(['Read', 'Scale', 'Looked at the cluster', 'get_runbooks', 'toString']);
});

it('the toggle key on Linux and macOS', () => {
  expect(toggleKey('Linux x86_64')).toBe('Ctrl+J');
  expect(toggleKey('MacIntel')).toBe('⌘J');
});

describe('the settings form', () => {
  it('starts with defaults where the settings have none', () => {
    expect(formOf({ provider: '', endpoint: 'r', deployment: 'd', fallback: '', effort: 'high' })).toEqual({
      provider: 'foundry', endpoint: 'r', deployment: 'd', fallback: '', effort: 'high', project: '', region: '',
    });
  });
  it('switching the provider clears the endpoint; Vertex AI starts in global', () => {
    const f = formOf({ provider: 'foundry', endpoint: 'my-resource', deployment: 'd', fallback: '', effort: 'high' });
    expect(switchProvider(f, 'vertex')).toMatchObject({ provider: 'vertex', endpoint: '', region: 'global' });
    expect(switchProvider({ ...f, region: 'us-east5' }, 'vertex').region).toBe('us-east5');
    expect(switchProvider(f, 'foundry')).toBe(f);
    expect(switchProvider({ ...f, provider: 'vertex', endpoint: 'https://psc' }, 'foundry')).toMatchObject({ provider: 'foundry', endpoint: '' });
  });
  it.each([
    ['foundry', 'res', false, '', undefined, false],
    ['foundry', 'res', true, '', undefined, true],
    ['foundry', 'res', false, 'k', undefined, true],
    ['foundry', 'res', false, '   ', undefined, false],
    ['foundry', ' ', true, 'k', undefined, false],
    ['foundry', 'res', true, '', 'no Google credentials', true],
    ['vertex', '', false, '', undefined, true],
    ['vertex', '', false, '', 'no Google credentials: run gcloud', false],
    ['vertex', '', true, 'k', 'no Google credentials', false],
  ])('%s endpoint %j, kept %s, typed %j, sign-in error %j: ready %s', (provider, endpoint, hasKey, typed, gerr, want) => {
    expect(canTest({ ...formOf(undefined), provider, endpoint }, hasKey, typed, gerr)).toBe(want);
  });
});

it('a streamed part keeps its pieces; a part read back whole has none', () => {
  const t = run([{ type: 'text', text: 'a' }, { type: 'text', text: 'b' }, { type: 'thinking', text: 'x' }, { type: 'text', text: 'c' }]);
  expect(t.parts.map((p) => piecesOf(p))).toEqual([['a', 'b'], ['x'], ['c']]);
  expect(reopened(JSON.parse(JSON.stringify([t]))).map((x) => x.role === 'assistant' && x.parts.map((p) => piecesOf(p)))).toEqual([[undefined, undefined, undefined]]);
});

it('the turns as JSON, finished turns written once', () => {
  const done = finish(run([{ type: 'text', text: 'a' }]));
  const live = run([{ type: 'text', text: 'b' }]);
  const turns = [{ role: 'user' as const, text: 'q', view: 'All clusters' }, done, live];
  expect(turnsJSON(turns)).toBe(JSON.stringify(turns));
  // A finished turn's text is kept: changing it in place (which the store never does) shows that.
  (done.parts[0] as { text: string }).text = 'changed';
  expect(JSON.parse(turnsJSON(turns))[1].parts[0].text).toBe('a');
  (live.parts[0] as { text: string }).text = 'now';
  expect(JSON.parse(turnsJSON(turns))[2].parts[0].text).toBe('now');
});

it('the turns written as a JSON string, long texts in slices, read back as JSON.stringify writes them', async () => {
  // A surrogate pair across every slice boundary, quotes, backslashes, controls and a lone surrogate.
  const long = ('a"b\\c\n\u0001é😀' + 'x'.repeat(16379)).repeat(5) + '\ud800 end';
  const streamed = run([{ type: 'text', text: long.slice(0, 40000) }, { type: 'text', text: long.slice(40000) }, { type: 'tool_start', toolId: 't1', tool: 'scale' }]);
  const done = finish(streamed);
  const turns = [{ role: 'user' as const, text: 'q "' + long, view: 'All clusters' }, done, run([{ type: 'thinking', text: 'short' }])];
  const text = await turnsString(turns, async () => {});
  expect(JSON.parse(text)).toBe(JSON.stringify(turns));
  expect(JSON.parse(text)).toBe(turnsJSON(turns));
  // Finished turns are kept as written.
  (done.parts[0] as { text: string }).text = 'changed';
  expect(JSON.parse(JSON.parse(await turnsString(turns)))[1].parts[0].text).toBe(long);
  expect(await turnsString([])).toBe('"[]"');
});
