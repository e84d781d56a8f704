import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { pushLayer } from '../lib/layers';

interface PopoverProps {
  anchor: RefObject<HTMLElement | null>;
  width: number;
  align?: 'left' | 'right';
  onClose: () => void;
  children: ReactNode;
}

/** Opens 6 px below its anchor; a press outside it and its anchor, or Escape, closes it. */
export function Popover({ anchor, width, align = 'left', onClose, children }: PopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null);

  useLayoutEffect(() => {
    const r = anchor.current?.getBoundingClientRect();
    if (!r) return;
    const left = align === 'right' ? r.right - width : r.left;
    setPos({ top: r.bottom + 6, left: Math.max(8, Math.min(left, window.innerWidth - width - 8)) });
  }, [anchor, align, width]);

  useEffect(() => {
    const off = pushLayer(() => close.current());
    const down = (e: MouseEvent) => {
      const t = e.target as Node;
      if (ref.current?.contains(t) || anchor.current?.contains(t)) return;
      close.current();
    };
    document.addEventListener('mousedown', down, true);
    return () => {
      off();
      document.removeEventListener('mousedown', down, true);
    };
  }, [anchor]);

  if (!pos) return null;
  return createPortal(
    <div ref={ref} className="popover no-drag" style={{ top: pos.top, left: pos.left, width }}>
      {children}
    </div>,
    document.body,
  );
}
