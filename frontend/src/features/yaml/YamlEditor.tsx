// The YAML editor of the YAML tab and the create dialog: CodeMirror with YAML, Mod+S to save.
import { yaml } from '@codemirror/lang-yaml';
import { EditorState } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { basicSetup } from 'codemirror';
import { useEffect, useRef } from 'react';

const theme = EditorView.theme({
  '&': { fontSize: '12.5px', background: 'var(--code-bg, var(--panel))', color: 'var(--text)', height: '100%' },
  '.cm-content': { lineHeight: '1.55', fontFamily: 'var(--mono, monospace)' },
  '.cm-gutters': { background: 'var(--code-bg, var(--panel))', color: 'var(--faint)', border: 'none' },
  '.cm-scroller': { overflow: 'auto' },
});

export function YamlEditor({ value, onChange, onSave, readOnly = false }: { value: string; onChange?: (v: string) => void; onSave?: () => void; readOnly?: boolean }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const handlers = useRef({ onChange, onSave });
  handlers.current = { onChange, onSave };

  // A new editor when the read-only flag changes.
  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          keymap.of([{ key: 'Mod-s', preventDefault: true, run: () => (handlers.current.onSave?.(), true) }]),
          basicSetup,
          yaml(),
          theme,
          EditorState.readOnly.of(readOnly),
          EditorView.editable.of(!readOnly),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) handlers.current.onChange?.(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // The value is taken over below; only the read-only flag makes a new editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readOnly]);

  // A new value from outside replaces the whole document when it differs.
  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== value) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  return <div className="yaml-editor" ref={host} data-yaml-editor />;
}
