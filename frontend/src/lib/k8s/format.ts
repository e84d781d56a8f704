// Page-wide formats: relative ages, Kubernetes quantities, bytes and cores.

export type TimeLike = string | number | Date | null | undefined;

function toMillis(t: TimeLike): number | null {
  if (t === null || t === undefined || t === '') return null;
  if (t instanceof Date) return t.getTime();
  if (typeof t === 'number') return t;
  const ms = Date.parse(t);
  return Number.isNaN(ms) ? null : ms;
}

export function timeMillis(t: TimeLike): number | null {
  return toMillis(t);
}

/** Compact elapsed time: 45s, 2m5s, 42m, 3h20m, 30h, 5d4h, 90d, 2y; "—" without a time. */
export function formatAge(t: TimeLike, now: number): string {
  const at = toMillis(t);
  if (at === null) return '—';
  const s = Math.max(0, Math.floor((now - at) / 1000));
  return formatSeconds(s);
}

export function formatSeconds(s: number): string {
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (s < 120) return `${s}s`;
  if (m < 10) return s % 60 ? `${m}m${s % 60}s` : `${m}m`;
  if (m < 180) return `${m}m`;
  if (h < 8) return m % 60 ? `${h}h${m % 60}m` : `${h}h`;
  if (h < 48) return `${h}h`;
  if (d < 8) return h % 24 ? `${d}d${h % 24}h` : `${d}d`;
  if (d < 730) return `${d}d`;
  return `${Math.floor(d / 365)}y`;
}

const binary: Record<string, number> = {
  Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, Ei: 2 ** 60,
};
const decimal: Record<string, number> = {
  n: 1e-9, u: 1e-6, m: 1e-3, k: 1e3, K: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18,
};
const quantityRe = /^([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)([A-Za-z]*)$/;

/** Reads a quantity ("1500m", "2Gi", 3) as a number; anything unreadable is 0. */
export function parseQuantity(q: unknown): number {
  if (typeof q === 'number') return Number.isFinite(q) ? q : 0;
  if (typeof q !== 'string') return 0;
  const m = quantityRe.exec(q.trim());
  if (!m) return 0;
  const n = Number(m[1]);
  if (!Number.isFinite(n)) return 0;
  const f = binary[m[2]] ?? decimal[m[2]] ?? 1;
  return n * f;
}

const byteUnits = ['B', 'Ki', 'Mi', 'Gi', 'Ti', 'Pi'];

export function formatBytes(n: number): string {
  if (!n) return '0';
  let v = n;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < byteUnits.length - 1) {
    v /= 1024;
    i++;
  }
  const text = i === 0 || Math.abs(v) >= 100 ? String(Math.round(v)) : v.toFixed(1);
  return text + byteUnits[i];
}

export function formatCores(n: number): string {
  if (!n) return '0';
  if (Math.abs(n) < 1) return `${Math.round(n * 1000)}m`;
  if (Math.abs(n) < 10) return n.toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
  return String(Math.round(n));
}
