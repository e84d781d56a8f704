import { Fragment, useMemo, useState } from 'react';
import { countChanges, diffHunks, lineDiff, type DiffLine } from '../../lib/diff';

const mark = { add: '+', del: '−', same: ' ' };

function Line({ l }: { l: DiffLine }) {
  return (
    <div className={`diff-line diff-${l.kind}`}>
      <span className="diff-num">{l.a ?? ''}</span>
      <span className="diff-num">{l.b ?? ''}</span>
      <span className="diff-mark">{mark[l.kind]}</span>
      <span className="diff-text">{l.text === '' ? ' ' : l.text}</span>
    </div>
  );
}

export function DiffView({ before, after }: { before?: string | null; after?: string | null }) {
  const [whole, setWhole] = useState(false);
  const lines = useMemo(() => lineDiff(before ?? '', after ?? ''), [before, after]);
  const counts = useMemo(() => countChanges(lines), [lines]);
  const hunks = useMemo(() => (whole ? [{ lines }] : diffHunks(lines)), [lines, whole]);

  if (counts.add === 0 && counts.del === 0) return <div className="diff-none muted">No difference in what the object asks for.</div>;
  return (
    <div className="diff">
      <div className="diff-head">
        <span className="tone-ok">+{counts.add}</span>
        <span className="tone-bad">−{counts.del}</span>
        <button type="button" className="link" onClick={() => setWhole(!whole)}>
          {whole ? 'Changes only' : 'Whole spec'}
        </button>
      </div>
      <div className="diff-body mono selectable">
        {hunks.map((h, i) => (
          <Fragment key={i}>
            {'skipped' in h ? (
              <div className="diff-fold">⋯ {h.skipped} unchanged line{h.skipped === 1 ? '' : 's'}</div>
            ) : (
              h.lines.map((l, j) => <Line key={j} l={l} />)
            )}
          </Fragment>
        ))}
      </div>
    </div>
  );
}
