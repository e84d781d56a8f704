import { Check, ChevronDown } from 'lucide-react';
import { useMemo, useRef, useState } from 'react';
import { defByKey } from '../../lib/k8s/catalog';
import { useList } from '../../lib/k8s/lists';
import { selectView, useApp } from '../../lib/store';
import { Popover } from '../../ui/Popover';

const nsGVR = defByKey('namespaces')!.gvr;

export function useNamespaces(cluster: string | null): { names: string[]; error?: string } {
  const list = useList(cluster, nsGVR);
  const names = useMemo(
    () => list.items.map((o) => String(o?.metadata?.name ?? '')).filter(Boolean).sort(),
    [list.items],
  );
  return { names, error: list.error };
}

function Picker({ cluster, current, onPick }: { cluster: string; current: string; onPick: (ns: string) => void }) {
  const [q, setQ] = useState('');
  const { names, error } = useNamespaces(cluster);
  const shown = names.filter((n) => n.includes(q.toLowerCase()));
  const pick = () => onPick(shown[0] ?? q.trim());
  return (
    <div className="ns-picker">
      <input
        className="input"
        autoFocus
        placeholder="Find or type a namespace"
        value={q}
        onChange={(e) => setQ(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && pick()}
      />
      <div className="ns-list">
        <button type="button" className="ns-item" onClick={() => onPick('')}>
          <span>All namespaces</span>
          {current === '' && <Check size={14} aria-label="current" />}
        </button>
        {shown.map((n) => (
          <button key={n} type="button" className="ns-item" onClick={() => onPick(n)}>
            <span>{n}</span>
            {current === n && <Check size={14} aria-label="current" />}
          </button>
        ))}
        {error && names.length === 0 && <div className="ns-empty faint">Cannot list namespaces; type one and press Enter.</div>}
      </div>
    </div>
  );
}

export function NamespacePicker() {
  const cluster = useApp((s) => s.active);
  const namespace = useApp((s) => selectView(s)?.namespace);
  const setNamespace = useApp((s) => s.setNamespace);
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLButtonElement>(null);
  if (!cluster || namespace === undefined) return null;
  return (
    <>
      <button ref={ref} type="button" className="tb-button no-drag" title="Namespace" onClick={() => setOpen(!open)}>
        <span className="ns-current">{namespace || 'All namespaces'}</span>
        <ChevronDown size={13} aria-hidden />
      </button>
      {open && (
        <Popover anchor={ref} width={280} onClose={() => setOpen(false)}>
          <Picker
            cluster={cluster}
            current={namespace}
            onPick={(ns) => {
              setNamespace(ns);
              setOpen(false);
            }}
          />
        </Popover>
      )}
    </>
  );
}
