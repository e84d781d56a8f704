import { ShieldAlert } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { answer, type PendingRequest } from '../../lib/confirm';
import { Button } from '../../ui/Button';
import { Badge } from '../../ui/bits';
import { Modal } from '../../ui/Modal';
import { DiffView } from '../diff/DiffView';
import { ImpactCard } from './ImpactCard';

export function ConfirmDialog({ req }: { req: PendingRequest }) {
  const [value, setValue] = useState(req.input?.value ?? '');
  const [checked, setChecked] = useState(false);
  const [typed, setTyped] = useState('');
  const enabled = !req.typeToConfirm || typed.trim() === req.typeToConfirm;
  const typeRef = useRef<HTMLInputElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const okRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    (req.typeToConfirm ? typeRef : req.input ? inputRef : okRef).current?.focus();
    // Focus once, when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancel = () => answer(req, { ok: false, value, checked });
  const confirm = () => {
    if (enabled) answer(req, { ok: true, value, checked });
  };
  const onEnter = (e: React.KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      confirm();
    }
  };

  const footer = (
    <>
      <Button onClick={cancel}>Cancel</Button>
      <Button ref={okRef} variant={req.danger ? 'danger' : 'primary'} disabled={!enabled} onClick={confirm} data-confirm>
        {req.confirmLabel ?? 'OK'}
      </Button>
    </>
  );

  return (
    <Modal title={req.title} width={460} onClose={cancel} footer={footer} className={req.typeToConfirm ? 'confirm prod-confirm' : 'confirm'}>
      {req.typeToConfirm && (
        <div className="prod-strip">
          <ShieldAlert size={15} aria-hidden />
          <span>This is the production cluster <b>{req.typeToConfirm}</b>.</span>
        </div>
      )}
      {req.message && <div className="confirm-message">{req.message}</div>}
      {req.input && (
        <label className="field">
          {req.input.label && <span className="field-label">{req.input.label}</span>}
          <input
            ref={inputRef}
            className="input"
            type={req.input.type ?? 'text'}
            min={req.input.type === 'number' ? 0 : undefined}
            value={value}
            placeholder={req.input.placeholder}
            onChange={(e) => setValue(req.input?.type === 'number' && Number(e.target.value) < 0 ? '0' : e.target.value)}
            onKeyDown={onEnter}
          />
        </label>
      )}
      {req.checkbox && (
        <label className="check">
          <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.target.checked)} />
          <span>{req.checkbox}</span>
        </label>
      )}
      {req.diffs?.map((d, i) => (
        <div key={i} className="confirm-diff">
          <div className="confirm-diff-head">
            <Badge tone={d.action === 'create' ? 'ok' : d.action === 'unchanged' ? 'muted' : 'info'}>{d.action}</Badge>
            <span className="mono">{d.kind} {d.namespace ? `${d.namespace}/` : ''}{d.name}</span>
          </div>
          {d.action !== 'unchanged' && <DiffView before={d.before} after={d.after} />}
        </div>
      ))}
      {req.impact && <ImpactCard load={req.impact} value={value} />}
      {req.typeToConfirm && (
        <label className="field">
          <span className="field-label">Type {req.typeToConfirm} to confirm</span>
          <input
            ref={typeRef}
            className="input mono"
            value={typed}
            placeholder={req.typeToConfirm}
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={onEnter}
          />
        </label>
      )}
    </Modal>
  );
}
