// What the report dialog needs besides React: the proposed file name and the footer text.

export interface Report {
  title: string;
  markdown: string;
  redacted: number;
}

/** One plain file-name piece: no path separators or control characters. */
function clean(s: string): string {
  // eslint-disable-next-line no-control-regex
  const out = s.replace(/[\u0000-\u001f\u007f/\\]/g, '_');
  return out === '' || out === '.' || out === '..' ? 'object' : out;
}

/** "deployment-web-2026-12-152004.md": kind in lower case, name, the UTC minute. */
export function reportFileName(kind: string, name: string, now: Date): string {
  const stamp = now.toISOString().slice(0, 16).replace(/[T:]/g, '');
  return `${clean(kind).toLowerCase()}-${clean(name)}-${stamp}.md`;
}

/** "2 secrets masked in the logs · " or nothing. */
export function maskedText(redacted: number): string {
  if (!(redacted > 0)) return '';
  return `${redacted}${redacted === 1 ? ' secret' : ' secrets'} masked in the logs · `;
}
