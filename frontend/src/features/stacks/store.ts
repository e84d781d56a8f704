// The stacks store: the catalogue, the jobs of this process and the installed tick, fed by
// "stacks:changed"; the end of a job becomes a toast unless its own dialog shows it.
import { create } from 'zustand';
import { Stacks, errorText, listen } from '../../lib/api';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { endToast } from './logic';
import type { Stack, StackCatalog, StackJob } from './types';

interface StacksState {
  catalog: StackCatalog | null;
  jobs: StackJob[];
  installedTick: number;
}

export const useStacks = create<StacksState>(() => ({ catalog: null, jobs: [], installedTick: 0 }));

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function normalise(c: unknown): StackCatalog {
  // An older back end answered with the bare list.
  if (Array.isArray(c)) return { stacks: c as Stack[], errors: [], folder: '', helmInstalled: true };
  const o = (c ?? {}) as Partial<StackCatalog>;
  return { stacks: list(o.stacks), errors: list(o.errors), folder: o.folder ?? '', helmInstalled: o.helmInstalled !== false };
}

/** Takes a new job list: a job that stopped running raises the tick and, unless shown, toasts. */
export function takeJobs(next: unknown) {
  const jobs = list<StackJob>(next);
  const before = new Map(useStacks.getState().jobs.map((j) => [j.id, j.state]));
  const ended = jobs.filter((j) => before.get(j.id) === 'running' && j.state !== 'running');
  const dialog = useApp.getState().dialog;
  for (const j of ended) {
    if (dialog?.kind === 'stack' && String(dialog.job ?? '') === j.id) continue;
    const t = endToast(j);
    if (!t) continue;
    if (t.ok) toast.ok(t.title);
    else toast.error(t.title, t.detail);
  }
  useStacks.setState((s) => ({ jobs, installedTick: s.installedTick + (ended.length ? 1 : 0) }));
}

let started = false;

export function initStacks() {
  if (started) return;
  started = true;
  listen('stacks:changed', takeJobs);
  Promise.resolve()
    .then(() => Stacks.jobs())
    .then((j: unknown) => {
      // An event may have come first; its list is the newer one.
      if (!useStacks.getState().jobs.length) useStacks.setState({ jobs: list<StackJob>(j) });
    })
    .catch(() => {});
}

let loading: Promise<StackCatalog | null> | null = null;

/** Loads the catalogue when it is not loaded (or always, with `force`); a failure toasts unless `quiet`. */
export function loadCatalog(force = false, quiet = false): Promise<StackCatalog | null> {
  const have = useStacks.getState().catalog;
  if (have && !force) return Promise.resolve(have);
  if (loading && !force) return loading;
  const p = Promise.resolve()
    .then(() => Stacks.catalog())
    .then(
      (c: unknown) => {
        const cat = normalise(c);
        useStacks.setState({ catalog: cat });
        return cat;
      },
      (e: unknown) => {
        if (!quiet) toast.error('Could not read the stacks', errorText(e));
        return null;
      },
    )
    .finally(() => {
      if (loading === p) loading = null;
    });
  loading = p;
  return p;
}

export function findStack(id: string): Stack | undefined {
  return useStacks.getState().catalog?.stacks.find((s) => s.id === id);
}

/** For tests: back to a page that has just started. */
export function resetStacks() {
  started = false;
  loading = null;
  useStacks.setState({ catalog: null, jobs: [], installedTick: 0 });
}
