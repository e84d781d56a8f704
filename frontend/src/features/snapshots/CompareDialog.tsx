import { GitCompareArrows } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Kube, errorText } from '../../lib/api';
import type { GVR } from '../../lib/k8s/types';
import { useApp } from '../../lib/store';
import { Avatar } from '../../ui/Avatar';
import { Modal } from '../../ui/Modal';
import { ErrorBox, Spinner } from '../../ui/bits';
import { DiffView } from '../diff/DiffView';
import { compareSummary, compareWidth, diffTargets, firstFound, toggle, type CompareResult } from './format';

interface Props {
  gvr: GVR;
  kind: string;
  namespace: string;
  name: string;
  onClose: () => void;
}

/** One object side by side in the chosen clusters, the differing fields marked. */
export function CompareDialog({ gvr, kind, namespace, name, onClose }: Props) {
  const all = useApp((s) => s.clusters);
  const active = useApp((s) => s.active);
  const status = useApp((s) => s.status);
  const openDialog = useApp((s) => s.openDialog);
  const candidates = useMemo(() => all.filter((c) => !c.hidden), [all]);
  const [selection, setSelection] = useState<string[]>(() =>
    candidates.filter((c) => c.id === active || status[c.id]?.ok).map((c) => c.id));
  const [result, setResult] = useState<CompareResult | null>(null);
  const [error, setError] = useState('');
  const [onlyDiff, setOnlyDiff] = useState(true);
  const [pair, setPair] = useState<number | null>(null);
  const latest = useRef(0);
  const request = JSON.stringify([gvr, kind, namespace, name, selection]);

  useEffect(() => {
    const n = ++latest.current;
    setResult(null);
    setError('');
    setPair(null);
    (Kube.compare({ gvr, kind, namespace, name, clusters: selection }) as Promise<CompareResult>).then(
      (r) => n === latest.current && setResult(r),
      (e) => n === latest.current && setError(errorText(e)),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request]);

  const title = <><GitCompareArrows size={15} aria-hidden /> {kind} {namespace ? `${namespace}/` : ''}{name} across clusters</>;
  return (
    <Modal title={title} width={compareWidth(selection.length)} onClose={onClose} className="compare-dialog">
      <div className="compare-chips">
        {candidates.map((c) => {
          const on = selection.includes(c.id);
          return (
            <label key={c.id} className={`compare-chip${on ? ' on' : ''}`} data-cluster={c.id}>
              <input type="checkbox" checked={on} onChange={() => setSelection((s) => toggle(s, c.id))} />
              <Avatar cluster={c} size={18} /> {c.name}
            </label>
          );
        })}
      </div>
      {error ? <ErrorBox message={error} /> : !result ? <div className="center pad"><Spinner /></div> : (
        <CompareTable result={result} onlyDiff={onlyDiff} setOnlyDiff={setOnlyDiff} pair={pair} setPair={setPair}
          many={candidates.length > 1}
          promote={(cluster) => openDialog({ kind: 'promote', cluster, gvr, objectKind: kind, namespace, name })} />
      )}
    </Modal>
  );
}

/** A row whose value in some column could not be compared (a Secret an opened snapshot keeps masked). */
type Row = CompareResult['rows'][number] & { notCompared?: boolean };

interface TableProps {
  result: CompareResult;
  onlyDiff: boolean;
  setOnlyDiff: (v: boolean) => void;
  pair: number | null;
  setPair: (i: number) => void;
  many: boolean;
  promote: (cluster: string) => void;
}

function CompareTable({ result, onlyDiff, setOnlyDiff, pair, setPair, many, promote }: TableProps) {
  const s = compareSummary(result);
  const links = diffTargets(result.columns);
  const first = firstFound(result.columns);
  // What could not be compared stays in sight: hiding it would claim it is the same.
  const rows: Row[] = onlyDiff ? result.rows.filter((r: Row) => r.differs || r.notCompared) : result.rows;
  const errors = result.columns.filter((c) => c.error);
  const grid = { gridTemplateColumns: `minmax(160px, 1.1fr) ${result.columns.map(() => 'minmax(140px, 1fr)').join(' ')}` };
  return (
    <>
      <div className="compare-summary">
        <span>Found in {s.found} of {s.total} clusters · <b>{s.differ}</b> {s.noun} differ</span>
        <span className="grow" />
        <label className="check"><input type="checkbox" checked={onlyDiff} onChange={(e) => setOnlyDiff(e.target.checked)} /> Only differences</label>
      </div>
      <div className="compare-table" role="table">
        <div className="compare-row compare-head" role="row" style={grid}>
          <div role="columnheader">Field</div>
          {result.columns.map((c, i) => (
            <div key={c.cluster + i} role="columnheader" className="compare-col" data-column={i}>
              {c.clusterName}
              {!c.found && ` · ${c.error ? 'error' : 'not found'}`}
              {links.has(i) && <> <button type="button" className="link" onClick={() => setPair(i)}>YAML diff</button></>}
              {c.found && many && (
                <> <button type="button" className="link" title={`Copy it from ${c.clusterName} to another cluster`} onClick={() => promote(c.cluster)}>Promote</button></>
              )}
            </div>
          ))}
        </div>
        {rows.map((r) => (
          <div key={r.field} role="row" className={`compare-row${r.differs ? ' differs' : ''}${r.notCompared ? ' not-compared' : ''}`} style={grid} data-field={r.field}>
            <div className="mono">{r.field}</div>
            {r.values.map((v, i) => (
              <div key={i} className="mono selectable" title={result.columns[i]?.found ? v : undefined}>{result.columns[i]?.found ? v : ''}</div>
            ))}
          </div>
        ))}
        {rows.length === 0 && (
          <div className="compare-empty muted">{s.found < 2 ? 'It exists in fewer than two of these clusters.' : 'Every field is the same.'}</div>
        )}
      </div>
      {errors.length > 0 && <div className="faint small compare-errors">{errors.map((c) => `${c.clusterName}: ${c.error}`).join(' · ')}</div>}
      {pair !== null && first >= 0 && result.columns[pair] && (
        <div className="compare-diff">
          <div><b>{result.columns[first].clusterName}</b> → <b>{result.columns[pair].clusterName}</b></div>
          <DiffView before={result.columns[first].yaml ?? ''} after={result.columns[pair].yaml ?? ''} />
        </div>
      )}
    </>
  );
}
