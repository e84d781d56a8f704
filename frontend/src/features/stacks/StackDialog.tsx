// The `stack` dialog: the run form of a stack, or, once it carries a job, that job.
import { useEffect } from 'react';
import { useApp, type DialogRequest } from '../../lib/store';
import { EmptyState, Spinner } from '../../ui/bits';
import { Modal } from '../../ui/Modal';
import { JobView } from './JobView';
import { RunForm } from './RunForm';
import { loadCatalog, useStacks } from './store';
import './stacks.css';

export function StackDialog({ request, onClose }: { request: DialogRequest; onClose: () => void }) {
  const catalog = useStacks((s) => s.catalog);
  const cluster = useApp((s) => s.clusters.find((c) => c.id === request.cluster));
  useEffect(() => void loadCatalog(), []);
  const id = String(request.stack ?? '');
  const stack = catalog?.stacks.find((s) => s.id === id);

  if (!cluster) {
    return (
      <Modal title="Run a stack" onClose={onClose}>
        <EmptyState title="This cluster is no longer in the list" />
      </Modal>
    );
  }
  if (request.job) return <JobView cluster={cluster} jobId={String(request.job)} stack={stack} onClose={onClose} />;
  if (!catalog) {
    return (
      <Modal title="Run a stack" onClose={onClose}>
        <div className="center"><Spinner /></div>
      </Modal>
    );
  }
  if (!stack) {
    return (
      <Modal title="Run a stack" onClose={onClose}>
        <EmptyState title={`There is no stack ${id} any more.`} />
      </Modal>
    );
  }
  const onJob = (job: string) => useApp.getState().openDialog({ ...request, job });
  return <RunForm cluster={cluster} stack={stack} namespace={request.namespace || undefined} onClose={onClose} onJob={onJob} />;
}
