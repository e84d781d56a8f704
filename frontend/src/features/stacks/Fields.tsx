// The run form's inputs, one per field type, with label, mark, error or hint.
import { Eye, EyeOff } from 'lucide-react';
import { useState } from 'react';
import { Button } from '../../ui/Button';
import { fieldTag } from './logic';
import type { StackClusterOptions, StackField } from './types';

export interface FieldProps {
  field: StackField;
  value: string;
  error?: string;
  options: StackClusterOptions | null;
  onChange: (v: string) => void;
}

function choices(type: string, o: StackClusterOptions): { list: string[]; empty: string } | null {
  if (type === 'ingressClass') return { list: o.ingressClasses, empty: o.defaultIngressClass ? `Cluster default (${o.defaultIngressClass})` : 'Cluster default' };
  if (type === 'storageClass') return { list: o.storageClasses, empty: o.defaultStorageClass ? `Cluster default (${o.defaultStorageClass})` : 'Cluster default' };
  if (type === 'clusterIssuer') return { list: o.clusterIssuers, empty: 'None: plain HTTP' };
  return null;
}

function Select({ id, value, list, empty, onChange }: { id: string; value: string; list: string[]; empty?: string; onChange: (v: string) => void }) {
  const all = value && !list.includes(value) ? [...list, value] : list;
  return (
    <select id={id} className="input" value={value} onChange={(e) => onChange(e.target.value)}>
      {empty !== undefined && <option value="">{empty}</option>}
      {all.map((o) => <option key={o} value={o}>{o}</option>)}
    </select>
  );
}

function PasswordInput({ id, field, value, onChange }: { id: string; field: StackField; value: string; onChange: (v: string) => void }) {
  const [shown, setShown] = useState(false);
  return (
    <span className="stack-password">
      <input id={id} className="input mono" type={shown ? 'text' : 'password'} autoComplete="off" spellCheck={false}
        value={value} placeholder={field.placeholder} onChange={(e) => onChange(e.target.value)} />
      <Button size="sm" variant="ghost" icon={shown ? EyeOff : Eye} onClick={() => setShown(!shown)}>{shown ? 'Hide' : 'Show'}</Button>
      {field.generate && <Button size="sm" onClick={() => onChange('')}>Make a new password</Button>}
    </span>
  );
}

function Input({ id, field, value, options, onChange }: FieldProps & { id: string }) {
  const type = field.type || 'text';
  const pick = options ? choices(type, options) : null;
  if (pick) return <Select id={id} value={value} list={pick.list} empty={pick.empty} onChange={onChange} />;
  if (type === 'bool') {
    return <input id={id} type="checkbox" checked={value === 'true'} onChange={(e) => onChange(e.target.checked ? 'true' : 'false')} />;
  }
  if (type === 'select') return <Select id={id} value={value} list={field.options ?? []} onChange={onChange} />;
  if (type === 'password') return <PasswordInput id={id} field={field} value={value} onChange={onChange} />;
  const html = type === 'number' ? 'number' : type === 'email' ? 'email' : 'text';
  return (
    <input id={id} className={type === 'domain' ? 'input mono' : 'input'} type={html} spellCheck={false}
      value={value} placeholder={field.placeholder} onChange={(e) => onChange(e.target.value)} />
  );
}

export function StackFieldRow(p: FieldProps) {
  const id = `stack-field-${p.field.key}`;
  const tag = fieldTag(p.field);
  return (
    <div className={p.field.type === 'bool' ? 'stack-field stack-field-bool' : 'stack-field'} data-field={p.field.key}>
      <label className="field-label" htmlFor={id}>
        {p.field.label || p.field.key}
        {tag === ' *' ? <span className="tone-bad">{tag}</span> : tag && <span className="faint small"> {tag}</span>}
      </label>
      <Input {...p} id={id} />
      {p.error ? <span className="field-hint tone-bad">{p.error}</span> : p.field.hint && <span className="field-hint">{p.field.hint}</span>}
    </div>
  );
}
