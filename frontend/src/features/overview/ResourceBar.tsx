// A labelled meter of a value against its maximum, with both in the given format.
import { Meter } from '../../ui/bits';

export function ResourceBar({ label, value, max, format }: { label: string; value: number; max: number; format: (n: number) => string }) {
  const pct = max > 0 ? Math.round((value / max) * 100) : 0;
  return (
    <div className="resource-bar">
      <div className="resource-bar-head">
        <span>{label}</span>
        <span className="small">
          {format(value)} / {format(max)} <span className="faint">({pct}%)</span>
        </span>
      </div>
      <Meter value={value} max={max} />
    </div>
  );
}
