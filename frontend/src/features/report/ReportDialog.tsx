import { useEffect, useState } from 'react';
import { Kube, errorText } from '../../lib/api';
import { toast } from '../../lib/toast';
import { Button } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { ErrorBox, Spinner } from '../../ui/bits';
import { maskedText, reportFileName, type Report } from './report';

interface Props {
  cluster: string;
  kind: string;
  namespace: string;
  name: string;
  onClose: () => void;
}

/** Gathers one incident report and offers it for copying or saving as Markdown. */
export function ReportDialog({ cluster, kind, namespace, name, onClose }: Props) {
  const [report, setReport] = useState<Report | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    Promise.resolve()
      .then(() => Kube.report(cluster, kind, namespace, name) as Promise<Report>)
      .then(
        (r) => live && setReport(r),
        (e) => live && setError(errorText(e)),
      );
    return () => { live = false; };
  }, [cluster, kind, namespace, name]);

  const save = async () => {
    if (!report) return;
    try {
      const path = (await Kube.saveText(reportFileName(kind, name, new Date()), report.markdown)) as string;
      if (path) toast.ok('Report saved', path);
    } catch (e) {
      toast.error('Could not save', e);
    }
  };
  const copy = async () => {
    if (!report) return;
    try {
      await navigator.clipboard.writeText(report.markdown);
      toast.ok('Report copied', 'Paste it into Slack, an issue or a chat with an AI assistant.');
    } catch (e) {
      toast.error('Could not copy', e);
    }
  };

  const footer = (
    <>
      {report && (
        <span className="muted report-note">
          {maskedText(report.redacted)}check before sharing
        </span>
      )}
      <Button disabled={!report} onClick={save}>Save .md…</Button>
      <Button variant="primary" disabled={!report} onClick={copy}>Copy Markdown</Button>
    </>
  );

  return (
    <Modal title={`Incident report · ${kind} ${name}`} width={820} onClose={onClose} footer={footer}>
      {error ? (
        <ErrorBox message={error} />
      ) : !report ? (
        <div className="report-wait"><Spinner /> Gathering state, events, logs and recent changes…</div>
      ) : (
        <pre className="report-preview selectable">{report.markdown}</pre>
      )}
    </Modal>
  );
}
