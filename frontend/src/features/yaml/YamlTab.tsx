// The YAML tab of an object's details: read, edit, and save after seeing the planned change.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Kube, errorText } from '../../lib/api';
import { ask } from '../../lib/confirm';
import type { GVR, KObj } from '../../lib/k8s/types';
import { metadataResourceVersion } from '../../lib/k8s/yamlText';
import type { ObjectDiff } from '../../lib/records';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { ErrorBox, Spinner } from '../../ui/bits';
import { productionName, readOnlyGuard } from '../lists/flows';
import { YamlEditor } from './YamlEditor';

export interface YamlEntry {
  gvr: GVR;
  kind: string;
  namespace: string;
  name: string;
}

export function YamlTab({ cluster, entry, live, readOnly, denied }: { cluster: string; entry: YamlEntry; live?: KObj; readOnly: boolean; denied: boolean }) {
  const [loaded, setLoaded] = useState<string | null>(null);
  const [edited, setEdited] = useState('');
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [changed, setChanged] = useState(false);
  const rv = useRef('');
  const dirty = loaded !== null && edited !== loaded;

  const load = useCallback(async () => {
    try {
      const text: string = await Kube.getYAML(cluster, entry.gvr, entry.namespace, entry.name);
      rv.current = metadataResourceVersion(text);
      setLoaded(text);
      setEdited(text);
      setError('');
      setChanged(false);
    } catch (e) {
      setError(errorText(e));
    }
  }, [cluster, entry.gvr, entry.namespace, entry.name]);

  useEffect(() => {
    void load();
  }, [load]);

  // The object changed in the cluster: reload when nothing is edited, else say so.
  const liveRV = String(live?.metadata?.resourceVersion ?? '');
  useEffect(() => {
    if (loaded === null || !liveRV || !rv.current || liveRV === rv.current) return;
    if (dirty) setChanged(true);
    else void load();
    // Only a new live version matters here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [liveRV]);

  const save = async () => {
    if (!dirty || saving || readOnly || denied || readOnlyGuard(cluster)) return;
    let plan: ObjectDiff[];
    try {
      plan = await Kube.planApply(cluster, edited, entry.namespace);
    } catch (e) {
      toast.error('Could not check the YAML', e);
      return;
    }
    if (plan.every((d) => d.action === 'unchanged')) {
      toast.info('Nothing to save', 'The YAML matches the object in the cluster.');
      return;
    }
    const a = await ask({
      title: `Save ${entry.kind} ${entry.name}?`,
      message: 'These are the changes the cluster will get.',
      confirmLabel: 'Save',
      diffs: plan,
      typeToConfirm: productionName(cluster),
    });
    if (!a.ok) return;
    setSaving(true);
    try {
      const lines: string[] = await Kube.apply(cluster, edited, entry.namespace);
      toast.ok('Saved', Array.isArray(lines) ? lines.join('\n') : undefined);
      await load();
    } catch (e) {
      toast.error('Could not save', e);
    } finally {
      setSaving(false);
    }
  };

  if (error && loaded === null) return <ErrorBox title="Could not load the YAML" message={error} action={<Button onClick={() => void load()}>Retry</Button>} />;
  if (loaded === null) return <div className="center pad"><Spinner /></div>;
  const note = readOnly
    ? 'Read-only cluster: the YAML cannot be changed here'
    : denied
      ? 'Your access to this cluster does not allow this: you can read the YAML, not change it'
      : changed
        ? 'The object changed in the cluster since you started editing.'
        : dirty
          ? 'Unsaved changes'
          : 'Edit and save to apply to the cluster';
  const copy = () =>
    navigator.clipboard.writeText(edited).then(
      () => toast.ok('YAML copied'),
      (e) => toast.error('Could not copy', e),
    );
  return (
    <div className="yaml-tab">
      <div className="yaml-bar">
        <span className={changed && !readOnly && !denied ? 'small tone-warn yaml-note' : 'small muted yaml-note'}>{note}</span>
        <div className="grow" />
        <Button size="sm" disabled={saving} onClick={() => void load()}>{dirty ? 'Discard' : 'Reload'}</Button>
        <Button size="sm" onClick={() => void copy()}>Copy</Button>
        {!readOnly && !denied && <Button size="sm" variant="primary" disabled={!dirty} busy={saving} onClick={() => void save()} data-save>Save</Button>}
      </div>
      <YamlEditor value={edited} onChange={setEdited} onSave={() => void save()} readOnly={readOnly || denied} />
    </div>
  );
}
