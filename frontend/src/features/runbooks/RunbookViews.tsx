import { BookOpen, Pencil } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useApp } from '../../lib/store';
import { Badge } from '../../ui/bits';
import { Button } from '../../ui/Button';
import { Markdown } from '../markdown/Markdown';
import {
  actionContext, followAction, runbooksFor, targetLabel, useRunbookCounter, type ReadingContext, type Runbook,
} from './runbooks';

/** One runbook: header, targets, body with its action links acting on the reading context. */
export function RunbookArticle({ runbook, context, editable = true }: { runbook: Runbook; context: ReadingContext; editable?: boolean }) {
  const openDialog = useApp((s) => s.openDialog);
  const actx = actionContext(runbook, context);
  const onAction = useCallback((href: string) => void followAction(href, actx), [actx.cluster, actx.namespace, actx.kind, actx.name]);
  return (
    <article className="runbook">
      <header className="runbook-head">
        <BookOpen size={16} aria-hidden />
        <h3>{runbook.title}</h3>
        {editable && runbook.id && (
          <Button size="sm" variant="ghost" icon={Pencil} onClick={() => openDialog({ kind: 'runbook', id: runbook.id })}>
            Edit
          </Button>
        )}
      </header>
      <div className="runbook-meta">
        {runbook.targets.map((t, i) => (
          <Badge key={i}>{targetLabel(t)}</Badge>
        ))}
        <code className="faint small">{runbook.id}</code>
      </div>
      <Markdown text={runbook.body || '_Empty._'} onAction={onAction} className="md runbook-body" />
    </article>
  );
}

export function RunbookArticles({ runbooks, context }: { runbooks: Runbook[]; context: ReadingContext }) {
  return (
    <div className="runbook-list">
      {runbooks.map((r) => (
        <RunbookArticle key={r.id} runbook={r} context={context} />
      ))}
    </div>
  );
}

/** The runbooks matching an object or a cluster; reloads on the counter, drops late answers. */
export function useRunbooksFor(cluster: string | null | undefined, namespace: string, kind: string, name: string): Runbook[] {
  const v = useRunbookCounter((s) => s.v);
  const [list, setList] = useState<Runbook[]>([]);
  const seq = useRef(0);
  useEffect(() => {
    const n = ++seq.current;
    if (!cluster) {
      setList([]);
      return;
    }
    runbooksFor(cluster, namespace, kind, name).then(
      (r) => n === seq.current && setList(r),
      () => n === seq.current && setList([]),
    );
  }, [cluster, namespace, kind, name, v]);
  return list;
}

/** The details panel's tab: its label (none without matches) and body. */
export function runbookTabLabel(count: number): string | null {
  if (count === 0) return null;
  return count === 1 ? 'Runbook' : `Runbooks (${count})`;
}

export function RunbooksTab({ cluster, namespace, kind, name, runbooks }: {
  cluster: string; namespace: string; kind: string; name: string; runbooks: Runbook[];
}) {
  return <RunbookArticles runbooks={runbooks} context={{ cluster, namespace, kind, name }} />;
}

/** The cluster overview's card: the runbooks for the view's namespace, or nothing. */
export function RunbooksCard({ cluster, namespace }: { cluster: string; namespace: string }) {
  const list = useRunbooksFor(cluster, namespace, '', '');
  if (list.length === 0) return null;
  return (
    <section className="card runbooks-card">
      <header className="card-head">
        <BookOpen size={15} aria-hidden /> <b>{runbookTabLabel(list.length)}</b>
      </header>
      <RunbookArticles runbooks={list} context={{ cluster, namespace }} />
    </section>
  );
}
