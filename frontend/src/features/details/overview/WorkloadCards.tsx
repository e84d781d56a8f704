// Workloads, Jobs and CronJobs: their summary card and their pods or jobs.
import type { ReactNode } from 'react';
import { formatAge } from '../../../lib/k8s/format';
import { useList, useNow } from '../../../lib/k8s/lists';
import type { GVR, KObj } from '../../../lib/k8s/types';
import { useApp } from '../../../lib/store';
import { Badge, Card } from '../../../ui/bits';
import { arr, cronJobJobs, cronJobRunState, jobPods, num, workloadPods, workloadSelector } from './selectors';
import { Mono, PodsCard, Rows, SelectorChips, dateTime } from './shared';
import type { CardProps } from './types';

export const podsGVR: GVR = { group: '', version: 'v1', resource: 'pods' };
const jobsGVR: GVR = { group: 'batch', version: 'v1', resource: 'jobs' };

/** A namespace's items of one kind from the shared cache, reusing the all-namespaces list when the view has it open. */
export function useNamespaced(cluster: string, gvr: GVR, namespace: string, allNamespaces: boolean): KObj[] {
  const list = useList(cluster, gvr, allNamespaces ? '' : namespace);
  return allNamespaces ? list.items.filter((o) => (o?.metadata?.namespace ?? '') === namespace) : (list.items as KObj[]);
}

export function WorkloadCards({ cluster, kind, object: o, allNamespaces }: CardProps) {
  const ns = String(o?.metadata?.namespace ?? '');
  const pods = workloadPods(kind, o, useNamespaced(cluster, podsGVR, ns, allNamespaces));
  const s = o?.status ?? {};
  const rows: [string, ReactNode][] = kind === 'DaemonSet'
    ? [
      ['Scheduled', `${num(s.currentNumberScheduled)} of ${num(s.desiredNumberScheduled)} nodes`],
      ['Ready', `${num(s.numberReady)} ready · ${num(s.numberAvailable)} available · ${num(s.updatedNumberScheduled)} up to date`],
      ['Update strategy', String(o?.spec?.updateStrategy?.type ?? '')],
    ]
    : [
      ['Replicas', `${num(s.readyReplicas)} ready · ${num(s.availableReplicas)} available · ${num(s.updatedReplicas)} up to date · ${num(o?.spec?.replicas)} desired`],
      ['Strategy', String(o?.spec?.strategy?.type ?? o?.spec?.updateStrategy?.type ?? '')],
    ];
  const containers = arr(o?.spec?.template?.spec?.containers);
  rows.push(['Selector', <SelectorChips key="s" selector={workloadSelector(o)} />]);
  rows.push(['Images', containers.length ? (
    <span className="lines">
      {containers.map((c, i) => <span key={i}><span className="muted">{String(c?.name ?? '')}: </span><Mono>{String(c?.image ?? '')}</Mono></span>)}
    </span>
  ) : '']);
  return (
    <>
      <Card title={kind}><Rows rows={rows} /></Card>
      <PodsCard cluster={cluster} pods={pods} />
    </>
  );
}

export function JobCards({ cluster, object: job, allNamespaces }: CardProps) {
  const ns = String(job?.metadata?.namespace ?? '');
  const pods = jobPods(job, useNamespaced(cluster, podsGVR, ns, allNamespaces));
  const s = job?.status ?? {};
  const spec = job?.spec ?? {};
  const rows: [string, ReactNode][] = [
    ['Completions', `${num(s.succeeded)} of ${spec.completions ?? 1} succeeded · ${num(s.failed)} failed · ${num(s.active)} active`],
    ['Parallelism', spec.parallelism !== undefined ? String(spec.parallelism) : ''],
    ['Backoff limit', spec.backoffLimit !== undefined ? String(spec.backoffLimit) : ''],
    ['Started', dateTime(s.startTime)],
    ['Completed', dateTime(s.completionTime)],
  ];
  return (
    <>
      <Card title="Job"><Rows rows={rows} /></Card>
      <PodsCard cluster={cluster} pods={pods} />
    </>
  );
}

export function CronJobCards({ cluster, object: cj, allNamespaces }: CardProps) {
  const now = useNow(10_000);
  const openDetail = useApp((st) => st.openDetail);
  const ns = String(cj?.metadata?.namespace ?? '');
  const jobs = cronJobJobs(cj, useNamespaced(cluster, jobsGVR, ns, allNamespaces));
  const spec = cj?.spec ?? {};
  const s = cj?.status ?? {};
  const rows: [string, ReactNode][] = [
    ['Schedule', <Mono key="s">{String(spec.schedule ?? '')}</Mono>],
    ['Time zone', spec.timeZone ? String(spec.timeZone) : "controller's local time"],
    ['Suspended', spec.suspend === true ? <Badge key="y" tone="warn">Yes</Badge> : 'No'],
    ['Last schedule', s.lastScheduleTime ? `${formatAge(s.lastScheduleTime, now)} ago` : 'never'],
    ['Last success', s.lastSuccessfulTime ? `${formatAge(s.lastSuccessfulTime, now)} ago` : ''],
    ['Concurrency', String(spec.concurrencyPolicy ?? '')],
  ];
  return (
    <>
      <Card title="CronJob"><Rows rows={rows} /></Card>
      <Card title={`Jobs (${jobs.length})`}>
        {jobs.length === 0 ? <span className="muted">None</span> : (
          <div className="grid-table jobs-card" role="table">
            {jobs.map((j) => {
              const st = cronJobRunState(j);
              return (
                <div key={j?.metadata?.uid ?? j?.metadata?.name} className="gt-row clickable" role="row"
                  onClick={() => openDetail({ gvr: jobsGVR, kind: 'Job', namespace: ns, name: String(j?.metadata?.name ?? '') })}>
                  <span className="mono ellipsis">{String(j?.metadata?.name ?? '')}</span>
                  <span><Badge tone={st.tone} dot>{st.text}</Badge></span>
                  <span className="faint">{formatAge(j?.metadata?.creationTimestamp, now)}</span>
                </div>
              );
            })}
          </div>
        )}
      </Card>
    </>
  );
}
