import { CircleCheck, CircleX, Info, X } from 'lucide-react';
import { useToastStore } from '../../lib/toast';

export function ToastList() {
  const toasts = useToastStore((s) => s.toasts);
  const dismiss = useToastStore((s) => s.dismiss);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast toast-${t.tone}`} role={t.tone === 'bad' ? 'alert' : 'status'}>
          {t.tone === 'ok' ? <CircleCheck size={16} className="tone-ok" /> : t.tone === 'bad' ? <CircleX size={16} className="tone-bad" /> : <Info size={16} className="tone-info" />}
          <div className="toast-text">
            <div className="toast-title">{t.title}</div>
            {t.detail && <div className="toast-detail selectable">{t.detail}</div>}
          </div>
          <button type="button" className="icon-btn" aria-label="Dismiss" title="Dismiss" onClick={() => dismiss(t.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
