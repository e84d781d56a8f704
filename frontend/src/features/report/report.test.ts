/// <reference types="vite/client" />
import { marked, type Tokens } from 'marked';
import { describe, expect, it } from 'vitest';
import deploymentMd from '../../../../history/testdata/report_deployment.md?raw';
import podMd from '../../../../history/testdata/report_pod.md?raw';
import { maskedText, reportFileName } from './report';

const at = new Date('2026-12-15T20:04:59Z');

describe('reportFileName', () => {
  it.each([
    ['Deployment', 'web', 'deployment-web-2026-12-152004.md'],
    ['Pod', '../../etc/passwd', 'pod-.._.._etc_passwd-2026-12-152004.md'],
    ['Pod', 'a\nb\u0001c\\d', 'pod-a_b_c_d-2026-12-152004.md'],
    ['Job', '..', 'job-object-2026-12-152004.md'],
    ['StatefulSet', '', 'statefulset-object-2026-12-152004.md'],
  ])('%s %j', (kind, name, want) => {
    const got = reportFileName(kind, name, at);
    expect(got).toBe(want);
    expect(got).not.toMatch(/[/\\\u0000-\u001f]/);
  });
});

describe('maskedText', () => {
  it.each([
    [0, ''],
    [1, '1 secret masked in the logs · '],
    [3, '3 secrets masked in the logs · '],
  ])('%d', (n, want) => expect(maskedText(n)).toBe(want));
});

// The back end's golden reports, read by an independent Markdown parser: every row of
// every table has exactly the header's five cells, so no message broke a table.
describe('report tables', () => {
  it.each([
    ['pod', podMd, 2],
    ['deployment', deploymentMd, 4],
  ])('%s', (_name, text, tables) => {
    const found = marked.lexer(text).filter((t): t is Tokens.Table => t.type === 'table');
    expect(found.length).toBe(tables);
    for (const t of found) {
      expect(t.header.length).toBe(5);
      for (const row of t.rows) expect(row.length).toBe(5);
    }
    // The parser drops cells past the header's five: the rows written back from its cells must
    // be the lines as written, so no cell spilled into another.
    const lines = text.split('\n').filter((l: string) => l.startsWith('| ') && !l.startsWith('| Container') && !l.startsWith('| When'));
    const rows = found.flatMap((t) => t.rows.map((r) => `| ${r.map((c) => c.text.replace(/\|/g, '\\|')).join(' | ')} |`));
    expect(rows).toEqual(lines);
  });
});
