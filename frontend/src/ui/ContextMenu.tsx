import type { LucideIcon } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { pushLayer } from '../lib/layers';

export interface MenuItem {
  label: string;
  icon?: LucideIcon;
  run: () => void;
  danger?: boolean;
  disabled?: string | boolean;
  separator?: boolean;
}

/** A menu at a point, kept 8 px inside the window; choosing an item closes the menu, then runs it. */
export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: MenuItem[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const [pos, setPos] = useState({ left: x, top: y });

  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    if (!r) return;
    setPos({
      left: Math.max(8, Math.min(x, window.innerWidth - r.width - 8)),
      top: Math.max(8, Math.min(y, window.innerHeight - r.height - 8)),
    });
  }, [x, y]);

  useEffect(() => {
    const off = pushLayer(() => close.current());
    const down = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) close.current();
    };
    const blur = () => close.current();
    document.addEventListener('mousedown', down, true);
    window.addEventListener('blur', blur);
    return () => {
      off();
      document.removeEventListener('mousedown', down, true);
      window.removeEventListener('blur', blur);
    };
  }, []);

  return createPortal(
    <div ref={ref} className="menu no-drag" role="menu" style={pos}>
      {items.map((it, i) => (
        <div key={i}>
          {it.separator && i > 0 && <div className="menu-sep" role="separator" />}
          <button
            type="button"
            role="menuitem"
            className={it.danger ? 'menu-item danger' : 'menu-item'}
            disabled={!!it.disabled}
            title={typeof it.disabled === 'string' ? it.disabled : undefined}
            onClick={() => {
              close.current();
              it.run();
            }}
          >
            {it.icon && <it.icon size={14} aria-hidden />}
            <span>{it.label}</span>
          </button>
        </div>
      ))}
    </div>,
    document.body,
  );
}
