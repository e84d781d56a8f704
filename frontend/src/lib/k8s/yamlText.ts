// Reads from YAML text as the back end writes it (keys sorted, two-space indents).

/**
 * The object's resourceVersion from its top-level metadata only: a "resourceVersion:" inside
 * data, an annotation or an embedded value never counts. Empty when there is none.
 */
export function metadataResourceVersion(text: string): string {
  const lines = text.split('\n');
  let i = lines.findIndex((l) => /^metadata:\s*$/.test(l));
  if (i < 0) return '';
  let indent = -1;
  for (i++; i < lines.length; i++) {
    const l = lines[i];
    if (l.trim() === '' || /^\s*#/.test(l)) continue;
    const lead = l.length - l.trimStart().length;
    if (lead === 0) break;
    if (indent < 0) indent = lead;
    if (lead !== indent) continue;
    const m = /^\s*resourceVersion:\s*(?:"(\d+)"|'(\d+)'|(\d+))\s*$/.exec(l);
    if (m) return m[1] ?? m[2] ?? m[3];
  }
  return '';
}
