import { Monitor, Moon, Sun } from 'lucide-react';
import { useApp } from '../../lib/store';

const options = [
  { id: 'system', title: 'Match the system', icon: Monitor },
  { id: 'light', title: 'Light', icon: Sun },
  { id: 'dark', title: 'Dark', icon: Moon },
];

export function ThemeSwitch() {
  const theme = useApp((s) => s.theme);
  const setTheme = useApp((s) => s.setTheme);
  return (
    <div className="segmented no-drag" role="radiogroup" aria-label="Appearance">
      {options.map((o) => (
        <button
          key={o.id}
          type="button"
          role="radio"
          aria-checked={theme === o.id}
          aria-label={o.id}
          title={o.title}
          className={theme === o.id ? 'seg active' : 'seg'}
          onClick={() => setTheme(o.id)}
        >
          <o.icon size={14} aria-hidden />
        </button>
      ))}
    </div>
  );
}
