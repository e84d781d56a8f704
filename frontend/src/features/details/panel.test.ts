import { describe, expect, it } from 'vitest';
import { bodyFor, detailTabs, dragWidth, notFoundText, parseTab, shownWidth, startWidth } from './panel';

const ids = (t: { id: string }[]) => t.map((x) => x.id);

describe('panel width', () => {
  it.each([
    [null, 1000, 480],
    ['', 1001, 480],
    ['abc', 1000, 480],
    ['700', 1000, 700],
    ['2500', 1000, 2500],
  ])('stored %j in a window of %d starts at %d', (stored, inner, want) => {
    expect(startWidth(stored, inner)).toBe(want);
  });

  it('a drag widens to the left and stops at 420 and at the window less 360', () => {
    expect(dragWidth(500, 800, 700, 1400)).toBe(600);
    expect(dragWidth(500, 800, 1000, 1400)).toBe(420);
    expect(dragWidth(500, 800, 0, 1400)).toBe(1040);
  });

  it('a stored width is drawn as it is unless it is wider than the window', () => {
    expect(shownWidth(900, 1000)).toBe(900);
    expect(shownWidth(2500, 1000)).toBe(640);
    expect(shownWidth(2500, 500)).toBe(420);
    expect(shownWidth(2500, 300)).toBe(300);
  });
});

describe('tabs', () => {
  const base = { readOnly: false, canExec: true };
  it('a pod has logs and a shell unless read-only or without exec', () => {
    expect(ids(detailTabs({ ...base, kind: 'Pod' }))).toEqual(['overview', 'logs', 'terminal', 'yaml', 'events', 'history', 'map']);
    expect(ids(detailTabs({ ...base, kind: 'Pod', readOnly: true }))).not.toContain('terminal');
    expect(ids(detailTabs({ ...base, kind: 'Pod', canExec: false }))).not.toContain('terminal');
    expect(detailTabs({ ...base, kind: 'Pod' })[2].label).toBe('Shell');
  });

  it.each([
    ['matchLabels', { spec: { selector: { matchLabels: { app: 'web' } } } }, true],
    ['expressions only', { spec: { selector: { matchExpressions: [{ key: 'app', operator: 'Exists' }] } } }, false],
    ['empty', { spec: { selector: {} } }, false],
    ['not loaded', undefined, false],
  ])('a Deployment with a selector of %s has logs: %s', (_, object, want) => {
    expect(ids(detailTabs({ ...base, kind: 'Deployment', object })).includes('logs')).toBe(want);
  });

  it('a Service takes its plain selector; an Event has no events or history; runbooks count', () => {
    expect(ids(detailTabs({ ...base, kind: 'Service', object: { spec: { selector: { app: 'web' } } } }))).toContain('logs');
    expect(ids(detailTabs({ ...base, kind: 'Event' }))).toEqual(['overview', 'yaml']);
    expect(ids(detailTabs({ ...base, kind: 'ConfigMap' }))).toEqual(['overview', 'yaml', 'events', 'history']);
    expect(detailTabs({ ...base, kind: 'ConfigMap', runbooks: 2 }).at(-1)!.label).toBe('Runbooks (2)');
    expect(detailTabs({ ...base, kind: 'ConfigMap', runbooks: 1 }).at(-1)!.label).toBe('Runbook');
  });

  it('a tab value picks its body; one the panel does not offer shows the events', () => {
    const pod = detailTabs({ ...base, kind: 'Pod' });
    expect(parseTab(undefined)).toEqual({ id: 'overview', arg: '' });
    expect(bodyFor('logs:sidecar', pod)).toEqual({ id: 'logs', arg: 'sidecar' });
    expect(bodyFor('shell', pod)).toEqual({ id: 'terminal', arg: '' });
    expect(bodyFor('plugin/x/y', pod)).toEqual({ id: 'events', arg: '' });
    const ro = detailTabs({ ...base, kind: 'Pod', readOnly: true });
    expect(bodyFor('terminal:web', ro).id).toBe('events');
  });

  it('the not-found text names the namespace only when there is one', () => {
    expect(notFoundText('Pod', 'web-1', 'team-a')).toBe('Pod web-1 no longer exists in team-a.');
    expect(notFoundText('Node', 'n1', '')).toBe('Node n1 no longer exists.');
  });
});
