import { describe, expect, it } from 'vitest';
import type { Cluster } from '../../lib/records';
import { accessRows, canApprove, countdown, footerText, outcomeTone, shellQuote, snippet, statusLine, waitingTooltip } from './agents';

describe('countdown', () => {
  it.each([
    [299_000, '4:59'], [61_000, '1:01'], [60_999, '1:00'], [9_000, '0:09'], [0, '0:00'], [-5_000, '0:00'], [3_600_000, '60:00'],
  ])('%d ms reads %s', (ms, want) => expect(countdown(ms)).toBe(want));
  it('names the others waiting', () => {
    expect(footerText(1, 299_000)).toBe('1 more waiting · expires in 4:59');
    expect(footerText(0, 61_000)).toBe('expires in 1:01');
  });
});

describe('the production gate', () => {
  const prod = { production: true, clusterName: 'prod-eu' };
  it.each([
    ['prod-eu', true], ['  prod-eu\t', true], ['Prod-eu', false], ['prod-us', false], ['', false], ['prod-e', false],
  ])('%j allows approving: %s', (typed, want) => expect(canApprove(prod, typed)).toBe(want));
  it('asks nothing on other clusters', () => expect(canApprove({ production: false, clusterName: 'dev' }, '')).toBe(true));
});

it('tooltips for 0, 1 and 2 waiting', () => {
  expect([0, 1, 2].map(waitingTooltip)).toEqual([
    'AI agents (MCP)', '1 change waiting for your approval', '2 changes waiting for your approval',
  ]);
});

describe('shell quoting', () => {
  it.each([
    ['/usr/bin/tarnwick', '/usr/bin/tarnwick'],
    ['/opt/My Apps/tarnwick', '"/opt/My Apps/tarnwick"'],
    ['/opt/a"b', '"/opt/a\\"b"'],
    ['/opt/$HOME/x', '"/opt/\\$HOME/x"'],
    ["/opt/it's", '"/opt/it\'s"'],
    ['/opt/a b`c`\\d', '"/opt/a b\\`c\\`\\\\d"'],
    ['/opt/a`b\\c', '/opt/a`b\\c'],
    ['tab\there', '"tab\there"'],
  ])('%s', (item, want) => expect(shellQuote(item)).toBe(want));
});

describe('snippets', () => {
  const info = { url: 'http://127.0.0.1:47428/mcp', token: 'ab'.repeat(24), command: '/opt/My Apps/tarnwick', args: ['mcp', '--config', '/home/u/.local/share/tarnwick/mcp.json'] };
  it('claude, masked and shown', () => {
    expect(snippet(info, 'claude', false)).toBe('claude mcp add --transport http tarnwick http://127.0.0.1:47428/mcp \\\n  --header "Authorization: Bearer ••••••••"');
    expect(snippet(info, 'claude', true)).toContain(`Bearer ${info.token}"`);
  });
  it('the others never hold the token', () => {
    expect(snippet(info, 'claude-stdio', true)).toBe('claude mcp add tarnwick -- "/opt/My Apps/tarnwick" mcp --config /home/u/.local/share/tarnwick/mcp.json');
    expect(JSON.parse(snippet(info, 'json', true))).toEqual({ mcpServers: { tarnwick: { command: info.command, args: info.args } } });
    expect(snippet(info, 'json', true)).toMatch(/^\{\n {2}"mcpServers": \{\n {4}"tarnwick"/);
    expect(snippet(info, 'codex', true)).toBe('[mcp_servers.tarnwick]\ncommand = "/opt/My Apps/tarnwick"\nargs = ["mcp","--config","/home/u/.local/share/tarnwick/mcp.json"]');
    for (const t of ['claude-stdio', 'json', 'codex'] as const) expect(snippet(info, t, true)).not.toContain(info.token);
  });
});

it('the status line in its four states', () => {
  const url = 'http://127.0.0.1:5/mcp';
  expect(statusLine({ enabled: true, running: true, url })).toBe(`Listening on ${url}, for this computer only`);
  expect(statusLine({ enabled: true, running: false, url, error: 'listen tcp: address in use' })).toBe('listen tcp: address in use');
  expect(statusLine({ enabled: true, running: false, url })).toBe('Starting…');
  expect(statusLine({ enabled: false, running: false, url })).toBe('Off: no agent can reach your clusters through Tarnwick');
});

it('outcome tones', () => {
  expect(['ok', 'approved', 'rejected', 'expired', 'error', 'odd'].map(outcomeTone)).toEqual(['ok', 'ok', 'warn', 'warn', 'bad', 'bad']);
});

it('hidden clusters have a row only while shared', () => {
  const c = (id: string, hidden: boolean, agent: string) => ({ id, name: id, hidden, agent }) as Cluster;
  expect(accessRows([c('a', false, ''), c('b', true, ''), c('c', true, 'read'), c('d', false, 'write')]).map((x) => x.id)).toEqual(['a', 'c', 'd']);
});
