import { X } from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { pushLayer } from '../lib/layers';
import { IconButton } from './Button';

interface ModalProps {
  title: ReactNode;
  width?: number;
  footer?: ReactNode;
  onClose: () => void;
  className?: string;
  /** Stands above every other layer, for Escape too, while it shows. */
  above?: boolean;
  children: ReactNode;
}

/** A centred panel over a dimmed backdrop; Escape, the backdrop and the close button close it. */
export function Modal({ title, width = 560, footer, onClose, className, above = false, children }: ModalProps) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => pushLayer(() => close.current(), above), [above]);
  return (
    <div className={above ? 'backdrop backdrop-above' : 'backdrop'} onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        className={['modal', className].filter(Boolean).join(' ')}
        role="dialog"
        aria-modal="true"
        aria-label={typeof title === 'string' ? title : undefined}
        style={{ width, maxWidth: 'calc(100vw - 40px)', maxHeight: 'calc(100vh - 60px)' }}
      >
        <header className="modal-head">
          <h2 className="modal-title">{title}</h2>
          <IconButton label="Close" icon={X} onClick={onClose} />
        </header>
        <div className="modal-body">{children}</div>
        {footer && <footer className="modal-foot">{footer}</footer>}
      </div>
    </div>
  );
}
