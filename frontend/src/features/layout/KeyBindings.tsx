import { useLayoutEffect } from 'react';
import { keyAction } from '../../lib/keys';
import { layerCount } from '../../lib/layers';
import { toggleAssistant } from '../../lib/neighbours';
import { useApp } from '../../lib/store';

const inEditor = (t: EventTarget | null) =>
  t instanceof Element && !!t.closest('.cm-editor, .xterm, .log-view, .logs');

/** The window's key bindings; a combination without an action is left to the page. */
export function KeyBindings() {
  // Bound before the first paint: a key pressed as soon as the window shows is not lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const a = keyAction(e);
      if (!a) return;
      const app = useApp.getState();
      switch (a.kind) {
        case 'assistant':
          toggleAssistant();
          break;
        case 'search':
          app.openDialog({ kind: 'search' });
          break;
        case 'palette':
          app.openDialog(app.dialog?.kind === 'palette' ? null : { kind: 'palette' });
          break;
        case 'home':
          app.activate(null);
          break;
        case 'cluster': {
          const c = app.clusters.filter((x) => !x.hidden)[a.index];
          if (!c) return;
          app.activate(c.id);
          break;
        }
        case 'filter': {
          if (app.dialog || layerCount() > 0 || inEditor(e.target)) return;
          const f = document.querySelector<HTMLInputElement>('[data-list-filter]');
          if (!f) return;
          f.focus();
          f.select();
          break;
        }
      }
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return null;
}
