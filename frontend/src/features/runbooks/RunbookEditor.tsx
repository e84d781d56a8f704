import { BookOpen, Plus } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Runbooks, errorText } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Field, Spinner } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { ContextMenu } from '../../ui/ContextMenu';
import { Modal } from '../../ui/Modal';
import { RunbookArticle } from './RunbookViews';
import {
  ACTIONS, actionLink, insertAt, newRunbook, useRunbookCounter, type Runbook, type RunbookTarget,
} from './runbooks';

const emptyTarget = (): RunbookTarget => ({ cluster: '', namespace: '', kind: '', name: '' });
const concrete = (p?: string) => !!p && !p.includes('*');

/** The "runbook" dialog: an id edits that runbook, otherwise a new one for the target. */
export function RunbookEditor({ id, target, onClose }: { id?: string; target?: RunbookTarget; onClose: () => void }) {
  const [loaded, setLoaded] = useState<Runbook | null>(id ? null : newRunbook(target));
  const [loadError, setLoadError] = useState('');
  useEffect(() => {
    if (!id) return;
    let live = true;
    Runbooks.get(id).then(
      (r: Runbook) => {
        if (!live) return;
        setLoaded({ ...r, targets: r.targets?.length ? r.targets : [emptyTarget()] });
      },
      (e: unknown) => live && setLoadError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [id]);
  if (!loaded) {
    return (
      <Modal title="Runbook" width={760} onClose={onClose}>
        {loadError ? <p className="error-text">{loadError}</p> : <Spinner />}
      </Modal>
    );
  }
  return <Editor initial={loaded} onClose={onClose} />;
}

function Editor({ initial, onClose }: { initial: Runbook; onClose: () => void }) {
  const bump = useRunbookCounter((s) => s.bump);
  const active = useApp((s) => s.active);
  const [rb, setRb] = useState<Runbook>(initial);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [preview, setPreview] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const cursor = useRef<number | null>(null);
  const title = useRef<HTMLInputElement>(null);
  useEffect(() => title.current?.focus(), []);
  useEffect(() => {
    if (cursor.current === null || !area.current) return;
    area.current.focus();
    area.current.setSelectionRange(cursor.current, cursor.current);
    cursor.current = null;
  });

  const setTarget = (i: number, key: keyof RunbookTarget, value: string) =>
    setRb({ ...rb, targets: rb.targets.map((t, k) => (k === i ? { ...t, [key]: value } : t)) });

  const insert = (action: string) => {
    const el = area.current;
    const start = el?.selectionStart ?? rb.body.length;
    const end = el?.selectionEnd ?? start;
    const r = insertAt(rb.body, start, end, actionLink(action));
    cursor.current = r.cursor;
    setRb({ ...rb, body: r.text });
  };

  const save = async () => {
    setBusy(true);
    setError('');
    try {
      await Runbooks.save(rb);
      bump();
      toast.ok('Runbook saved');
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    const a = await ask({
      title: `Delete the runbook “${rb.title}”?`,
      message: `Its file, ${rb.id}, is deleted from the folder.`,
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!a.ok) return;
    try {
      await Runbooks.delete(rb.id);
      bump();
      onClose();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const first = rb.targets[0] ?? {};
  const previewContext = {
    cluster: active ?? '',
    namespace: concrete(first.namespace) ? first.namespace! : '',
    kind: first.kind || undefined,
    name: concrete(first.name) ? first.name : undefined,
  };
  const footer = (
    <>
      {rb.id && (
        <Button variant="danger" onClick={() => void remove()}>
          Delete
        </Button>
      )}
      <span className="grow" />
      <Button onClick={onClose}>Cancel</Button>
      <Button variant="primary" busy={busy} disabled={!rb.title.trim()} onClick={() => void save()}>
        Save
      </Button>
    </>
  );
  return (
    <Modal title={<><BookOpen size={16} aria-hidden /> {rb.id ? 'Edit runbook' : 'New runbook'}</>} width={800} onClose={onClose} footer={footer} className="runbook-editor">
      <Field label="Title">
        <input ref={title} value={rb.title} placeholder="When ledger-sync crash loops" onChange={(e) => setRb({ ...rb, title: e.target.value })} />
      </Field>
      <Field label="For" hint="Tarnwick shows the runbook with what matches. Empty matches anything; * is a wildcard. The cluster is its name or context, which teammates share.">
        <div className="runbook-targets">
          {rb.targets.map((t, i) => (
            <div className="runbook-target" key={i}>
              {(['cluster', 'namespace', 'kind', 'name'] as const).map((k) => (
                <input key={k} className="mono" spellCheck={false} value={t[k] ?? ''} aria-label={`any ${k}`}
                  placeholder={`any ${k}`} onChange={(e) => setTarget(i, k, e.target.value)} />
              ))}
              <Button size="sm" variant="ghost" disabled={rb.targets.length <= 1}
                onClick={() => setRb({ ...rb, targets: rb.targets.filter((_, k) => k !== i) })}>
                Remove
              </Button>
            </div>
          ))}
          <button type="button" className="link" onClick={() => setRb({ ...rb, targets: [...rb.targets, emptyTarget()] })}>
            <Plus size={12} aria-hidden /> Another target
          </button>
        </div>
      </Field>
      <div className="runbook-bar">
        <div className="switch2" role="tablist">
          <button type="button" role="tab" aria-selected={!preview} className={preview ? 'switch2-item' : 'switch2-item active'} onClick={() => setPreview(false)}>
            Write
          </button>
          <button type="button" role="tab" aria-selected={preview} className={preview ? 'switch2-item active' : 'switch2-item'} onClick={() => setPreview(true)}>
            Preview
          </button>
        </div>
        {!preview && (
          <Button size="sm" onClick={(e) => setMenu({ x: e.clientX - 200, y: e.clientY + 12 })}>
            Insert an action
          </Button>
        )}
      </div>
      {menu && (
        <ContextMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}
          items={ACTIONS.map((a) => ({ label: `${a.label} — ${a.hint}`, run: () => insert(a.action) }))} />
      )}
      {preview ? (
        <RunbookArticle runbook={rb} context={previewContext} editable={false} />
      ) : (
        <textarea ref={area} className="mono" rows={16} spellCheck={false} value={rb.body} aria-label="Runbook text"
          onChange={(e) => setRb({ ...rb, body: e.target.value })} />
      )}
      <p className="muted small">
        Markdown. Action links, such as <code>[Restart](tarnwick:restart)</code>, become buttons that run on the object the
        runbook is read with, after the usual confirmation.
      </p>
      {error && <p className="error-text">{error}</p>}
    </Modal>
  );
}
