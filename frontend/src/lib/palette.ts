// The command palette's scoring and ranking.

export interface PaletteItem {
  id: string;
  group: string;
  label: string;
  hint?: string;
  words?: string;
  run: () => void;
}

export function score(text: string, q: string): number {
  if (!q) return 0;
  const t = text.toLowerCase();
  const L = t.length;
  const i = t.indexOf(q);
  if (i >= 0) return 1000 - 2 * i - 0.1 * L + (i === 0 ? 200 : 0);
  let pos = 0;
  let gaps = 0;
  for (const ch of q) {
    const k = t.indexOf(ch, pos);
    if (k < 0) return -1;
    gaps += k - pos;
    pos = k + 1;
  }
  return 500 - 5 * gaps - 0.1 * L;
}

const quietGroups = new Set(['Objects', 'Namespaces', 'Appearance', 'App']);
const MAX = 60;

export function itemScore(it: PaletteItem, q: string): number {
  const a = score(it.label, q);
  const full = score(`${it.label} ${it.words ?? ''} ${it.hint ?? ''}`, q);
  const b = full < 0 ? -1 : full - 100;
  return Math.max(a, b);
}

/** The items to show for a query, best first, with the search item always last. */
export function rank(items: PaletteItem[], query: string, searchItem: PaletteItem): PaletteItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items.filter((it) => !quietGroups.has(it.group)).slice(0, MAX), searchItem];
  const scored: { it: PaletteItem; s: number; i: number }[] = [];
  items.forEach((it, i) => {
    let s = itemScore(it, q);
    if (s < 0) return;
    if (it.group === 'Clusters') s += 50;
    else if (it.group === 'Go to') s += 30;
    scored.push({ it, s, i });
  });
  scored.sort((x, y) => y.s - x.s || x.i - y.i);
  return [...scored.slice(0, MAX).map((x) => x.it), searchItem];
}
