import { Sparkles } from 'lucide-react';
import { toggleKey } from './assistant';
import { useAssistant } from './store';
import './assistant.css';

/** The title bar's assistant button: marked while the panel shows, its icon pulsing while an answer runs. */
export function AssistantButton() {
  const open = useAssistant((s) => s.open);
  const running = useAssistant((s) => s.running);
  const tip = `Assistant (${toggleKey()})`;
  const cls = ['icon-btn', 'asst-btn', open && 'active', running && 'running'].filter(Boolean).join(' ');
  return (
    <button type="button" className={cls} title={tip} aria-label="Assistant" aria-pressed={open} onClick={() => useAssistant.getState().toggle()}>
      <Sparkles size={15} aria-hidden className="asst-btn-icon" />
    </button>
  );
}
