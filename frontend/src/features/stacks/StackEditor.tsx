// The `stack-editor` dialog: write a stack of your own, checked as you type, and save it.
import { FolderOpen } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Stacks, errorText } from '../../lib/api';
import { toast } from '../../lib/toast';
import { ErrorBox, Spinner } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { YamlEditor } from '../yaml/YamlEditor';
import { starterText } from './starter';
import { loadCatalog } from './store';
import type { Stack } from './types';
import './stacks.css';

const CHECK_AFTER_MS = 400;

type Check = { text: string; stack?: Stack; error?: string } | null;

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function checkSummary(s: Stack): string {
  return [
    s.name,
    plural(s.components.length, 'component', 'components'),
    plural((s.fields ?? []).length, 'setting', 'settings'),
    `namespace ${s.namespace}`,
    ...(s.needsHelm ? ['needs helm'] : []),
  ].join(' · ');
}

export function StackEditor({ id, text: given, readOnly = false, onClose }: { id?: string; text?: string; readOnly?: boolean; onClose: () => void }) {
  const [text, setText] = useState<string | null>(given ?? (id ? null : starterText));
  const [loadError, setLoadError] = useState('');
  const [check, setCheck] = useState<Check>(null);
  const [saveError, setSaveError] = useState('');
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);

  useEffect(() => {
    if (text !== null || !id) return;
    Promise.resolve()
      .then(() => Stacks.source(id))
      .then((t: string) => setText(String(t ?? '')), (e: unknown) => setLoadError(errorText(e)));
    // Only the opened id is read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    if (readOnly || text === null) return;
    const n = ++seq.current;
    const t = setTimeout(() => {
      Promise.resolve()
        .then(() => Stacks.check(text))
        .then(
          (s: Stack) => n === seq.current && setCheck({ text, stack: s }),
          (e: unknown) => n === seq.current && setCheck({ text, error: errorText(e) }),
        );
    }, CHECK_AFTER_MS);
    return () => clearTimeout(t);
  }, [text, readOnly]);

  const valid = !!check?.stack && check.text === text;
  const save = async () => {
    if (readOnly || !valid || busy || text === null) return;
    setBusy(true);
    setSaveError('');
    try {
      const s: Stack = await Stacks.save(text, id ?? '');
      toast.ok(`Saved ${s?.name ?? check!.stack!.name}`, 'It is in your stacks, ready to run.');
      void loadCatalog(true);
      onClose();
    } catch (e) {
      setSaveError(errorText(e));
      setBusy(false);
    }
  };
  const reveal = () => void Promise.resolve().then(() => Stacks.reveal()).catch((e: unknown) => toast.error('Could not open the folder', e));

  const footer = (
    <>
      <Button variant="ghost" icon={FolderOpen} onClick={reveal}>Your stacks folder</Button>
      <span className="grow" />
      {readOnly ? (
        <Button variant="primary" onClick={onClose}>Close</Button>
      ) : (
        <>
          <Button variant="ghost" onClick={onClose}>Cancel</Button>
          <Button variant="primary" busy={busy} disabled={!valid} onClick={() => void save()}>Save</Button>
        </>
      )}
    </>
  );

  const title = readOnly ? 'Stack definition' : id ? 'Edit stack' : 'New stack';
  return (
    <Modal className="stack-editor" title={title} width={820} onClose={onClose} footer={footer}>
      {loadError ? (
        <ErrorBox title="Could not read the stack" message={loadError} />
      ) : text === null ? (
        <div className="center"><Spinner /></div>
      ) : (
        <>
          <div className="stack-editor-text">
            <YamlEditor value={text} readOnly={readOnly} onChange={setText} onSave={() => void save()} />
          </div>
          <div className="stack-check" aria-live="polite">
            {readOnly ? (
              <span className="muted small">A built-in stack. To change it, duplicate it as your own: a stack of yours with the same id replaces the built-in one.</span>
            ) : check?.stack ? (
              <span className="tone-ok small">{checkSummary(check.stack)}</span>
            ) : check?.error ? (
              <span className="small"><b className="tone-bad">Not a valid stack yet</b> <span className="selectable">{check.error}</span></span>
            ) : (
              <span className="muted small">Checking…</span>
            )}
          </div>
          {saveError && <ErrorBox title="Could not save the stack" message={saveError} />}
        </>
      )}
    </Modal>
  );
}
