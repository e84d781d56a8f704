// The search dialog: one query over every cluster that is not hidden, hits grouped by cluster.
import { Search } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { Kube, channel, errorText } from '../../lib/api';
import { clusterColor } from '../../lib/clusters';
import { useApp } from '../../lib/store';
import { Modal } from '../../ui/Modal';
import { Spinner } from '../../ui/bits';
import { SEARCH_DELAY_MS, examples, footerText, groupHits, resultCount, type SearchHit } from './search';

export function SearchDialog({ query = '', onClose }: { query?: string; onClose: () => void }) {
  const clusters = useApp((s) => s.clusters);
  const [text, setText] = useState(query);
  const [applied, setApplied] = useState(query);
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => input.current?.focus(), []);

  useEffect(() => {
    timer.current = setTimeout(() => setApplied(text), SEARCH_DELAY_MS);
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, [text]);

  const blank = applied.trim() === '';
  useEffect(() => {
    setHits([]);
    setError('');
    if (applied.trim() === '') {
      setBusy(false);
      return;
    }
    setBusy(true);
    let live = true;
    let s: { close(): void } | null = null;
    try {
      const c = channel<SearchHit[]>((batch) => {
        if (live && Array.isArray(batch)) setHits((h) => [...h, ...batch]);
      });
      s = c;
      Kube.search({ text: applied }, c).then(
        () => live && setBusy(false),
        (e) => {
          if (!live) return;
          setError(errorText(e));
          setBusy(false);
        },
      );
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
    return () => {
      live = false;
      s?.close();
    };
  }, [applied]);

  const groups = useMemo(() => groupHits(hits), [hits]);
  const count = resultCount(hits);
  const visible = clusters.filter((c) => !c.hidden).length;

  const choose = (h: SearchHit) => {
    const app = useApp.getState();
    onClose();
    app.activate(h.cluster);
    app.openDetail({ gvr: h.gvr, kind: h.kind, namespace: h.namespace, name: h.name }, true);
  };

  return (
    <Modal title="Search every cluster" width={680} onClose={onClose} className="search-everywhere"
      footer={<span className="small faint search-foot">{footerText(blank, count, busy)}</span>}>
      <div className="search-input">
        <Search size={15} aria-hidden />
        <input ref={input} className="input" value={text} placeholder="Search every cluster: names, image:, app=web, is:failing…"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            if (timer.current !== null) clearTimeout(timer.current);
            setApplied(text);
          }} />
        {busy && <Spinner size={14} />}
      </div>
      {blank ? (
        <div className="search-help">
          <p>Search all {visible} clusters at once. Try:</p>
          <div className="search-examples">
            {examples.map((ex) => (
              <button key={ex} type="button" className="chip mono" onClick={() => { setText(ex); input.current?.focus(); }}>{ex}</button>
            ))}
          </div>
        </div>
      ) : (
        <div className="search-results">
          {error && <div className="search-error">{error}</div>}
          {groups.map((g) => {
            const c = clusters.find((x) => x.id === g.cluster);
            return (
              <section key={g.cluster} className="search-group" data-cluster={g.cluster}>
                <header className="search-group-head">
                  {c && <span className="dot" style={{ background: clusterColor(c) }} aria-hidden />}
                  <span className="search-cluster">{g.name}</span>
                  <span className="faint search-group-count">{g.count}</span>
                </header>
                {g.hits.map((h, i) =>
                  h.error ? (
                    <div key={`e${i}`} className="search-hit-error">{h.error}</div>
                  ) : (
                    <button key={`${h.kind}|${h.namespace}|${h.name}|${i}`} type="button" className="search-hit" onClick={() => choose(h)}>
                      <span className="search-kind">{h.kind}</span>
                      {h.namespace && <span className="muted">{h.namespace}/</span>}
                      <span className="search-name">{h.name}</span>
                      {h.detail && <span className="search-detail">{h.detail}</span>}
                    </button>
                  ),
                )}
              </section>
            );
          })}
          {!busy && !error && count === 0 && <div className="empty-line faint">Nothing matches in any cluster.</div>}
        </div>
      )}
    </Modal>
  );
}
