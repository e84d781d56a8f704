// Small shared pieces: badges, dots, spinner, empty state, error box, fields, cards, chips, meter.
import type { LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import type { Tone } from '../lib/k8s/types';

export function Badge({ tone = 'muted', dot, children, title }: { tone?: Tone; dot?: boolean; children: ReactNode; title?: string }) {
  return (
    <span className={`badge tone-${tone}`} title={title}>
      {dot && <StatusDot tone={tone} />}
      {children}
    </span>
  );
}

export function StatusDot({ tone, title }: { tone: Tone | 'checking' | 'unknown'; title?: string }) {
  return <span className={`dot dot-${tone}`} title={title} aria-hidden={title ? undefined : true} />;
}

/** A turning arc. It turns by moving the arc's dash, not by rotating: a rotation gets a layer of
 *  its own that the window's engine composites every frame, which without a GPU costs every
 *  frame of the page tens of milliseconds. */
export function SpinIcon({ size = 16, className, ...aria }: { size?: number; className?: string; 'aria-label'?: string; 'aria-hidden'?: boolean }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round"
      className={className ? `spin ${className}` : 'spin'} {...aria}>
      <circle cx="12" cy="12" r="9" />
    </svg>
  );
}

export function Spinner({ size = 16 }: { size?: number }) {
  return <SpinIcon size={size} aria-label="Loading" />;
}

export function EmptyState({ icon: I, title, children }: { icon?: LucideIcon; title: string; children?: ReactNode }) {
  return (
    <div className="empty">
      {I && <I size={28} aria-hidden />}
      <div className="empty-title">{title}</div>
      {children && <div className="empty-body">{children}</div>}
    </div>
  );
}

export function ErrorBox({ title = 'Something went wrong', message, action }: { title?: string; message: string; action?: ReactNode }) {
  return (
    <div className="error-box" role="alert">
      <div className="error-title">{title}</div>
      <pre className="error-message selectable">{message}</pre>
      {action && <div className="error-action">{action}</div>}
    </div>
  );
}

export function Field({ label, hint, children }: { label: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="field-hint">{hint}</span>}
    </label>
  );
}

export function Card({ title, actions, children }: { title?: ReactNode; actions?: ReactNode; children: ReactNode }) {
  return (
    <section className="card">
      {(title || actions) && (
        <header className="card-head">
          <span className="card-title">{title}</span>
          {actions && <span className="card-actions">{actions}</span>}
        </header>
      )}
      <div className="card-body">{children}</div>
    </section>
  );
}

export function KeyValue({ pairs }: { pairs: [ReactNode, ReactNode][] }) {
  return (
    <dl className="kv">
      {pairs.map(([k, v], i) => (
        <div key={i} className="kv-row">
          <dt>{k}</dt>
          <dd className="selectable">{v === undefined || v === null || v === '' ? '—' : v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function LabelChips({ labels, max }: { labels?: Record<string, string> | null; max?: number }) {
  const entries = Object.entries(labels ?? {});
  if (!entries.length) return <span className="faint">—</span>;
  const shown = max !== undefined ? entries.slice(0, max) : entries;
  return (
    <span className="chips">
      {shown.map(([k, v]) => (
        <span key={k} className="chip mono">{v ? `${k}=${v}` : k}</span>
      ))}
      {entries.length > shown.length && <span className="chip">+{entries.length - shown.length}</span>}
    </span>
  );
}

export function meterTone(pct: number): Tone {
  return pct > 90 ? 'bad' : pct > 75 ? 'warn' : 'ok';
}

export function Meter({ value, max, tone }: { value: number; max: number; tone?: Tone }) {
  const pct = max > 0 ? Math.min(100, (value / max) * 100) : 0;
  return (
    <span className="meter" role="meter" aria-valuenow={Math.round(pct)} aria-valuemin={0} aria-valuemax={100}>
      <span className={`meter-fill tone-bg-${tone ?? meterTone(pct)}`} style={{ width: `${pct}%` }} />
    </span>
  );
}

export function KeyHint({ children }: { children: ReactNode }) {
  return <kbd className="kbd">{children}</kbd>;
}
