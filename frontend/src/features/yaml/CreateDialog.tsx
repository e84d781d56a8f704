// "Create or apply resources": one or more documents, from a template if wished, applied as they are.
import { useState } from 'react';
import { Kube, errorText } from '../../lib/api';
import { templates } from '../../lib/k8s/templates';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { productionConfirm } from '../lists/flows';
import { YamlEditor } from './YamlEditor';

export function CreateDialog({ text: initial, onClose }: { text?: string; onClose: () => void }) {
  const active = useApp((s) => s.active);
  const namespace = useApp((s) => (s.active ? (s.views[s.active]?.namespace ?? '') : ''));
  const [text, setText] = useState(initial ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const list = templates(namespace);

  const apply = async () => {
    if (busy || !active) return;
    if (!(await productionConfirm(active, 'Apply to production?', 'The objects of the document are created or replaced.'))) return;
    setBusy(true);
    setError('');
    try {
      const lines = await Kube.apply(active, text, namespace);
      toast.ok('Applied', Array.isArray(lines) ? lines.join('\n') : undefined);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const footer = (
    <>
      <select className="input create-template" aria-label="Template" value="" onChange={(e) => e.target.value && setText(list[e.target.value])}>
        <option value="">Start from a template…</option>
        {Object.keys(list).map((k) => (
          <option key={k} value={k}>{k}</option>
        ))}
      </select>
      <div className="grow" />
      <Button onClick={onClose}>Cancel</Button>
      <Button variant="primary" busy={busy} onClick={() => void apply()} data-apply>Apply</Button>
    </>
  );

  return (
    <Modal title="Create or apply resources" width={760} onClose={onClose} footer={footer} className="create-dialog">
      <div className="muted small create-hint">
        Several documents may be separated by ---. Objects without a namespace go into {namespace || 'default'}; existing ones are replaced.
      </div>
      <YamlEditor value={text} onChange={setText} onSave={() => void apply()} />
      {error && <pre className="error-message selectable create-error" role="alert">{error}</pre>}
    </Modal>
  );
}
