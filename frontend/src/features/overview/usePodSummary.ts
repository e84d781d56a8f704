// Sums a pod list in slices of a few milliseconds each, so a first listing of tens of thousands
// of pods never holds the page's thread; later changes reuse each pod's kept figures.
import { useEffect, useState } from 'react';
import type { KObj } from '../../lib/k8s/types';
import { mark } from '../../lib/marks';
import { addPods, emptyPodSummary, type PodSummary } from './derive';

const SLICE_MS = 8;
// A pod's first figures cost tens of microseconds in the window's engine: small steps keep to the slice.
const STEP = 100;

/** The summary of the pods, or the last one (null at first) while a new one is being summed. */
export function usePodSummary(pods: readonly KObj[]): PodSummary | null {
  const [summary, setSummary] = useState<{ of: readonly KObj[]; s: PodSummary } | null>(null);
  useEffect(() => {
    const s = emptyPodSummary();
    let at = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const run = () => {
      timer = null;
      const start = performance.now();
      while (at < pods.length && performance.now() - start < SLICE_MS) {
        const to = Math.min(pods.length, at + STEP);
        addPods(s, pods, at, to);
        at = to;
      }
      mark('sum', () => `${(performance.now() - start).toFixed(1)} ${at}/${pods.length}`);
      if (at < pods.length) timer = setTimeout(run, 0);
      else setSummary({ of: pods, s });
    };
    run();
    return () => {
      if (timer) clearTimeout(timer);
    };
  }, [pods]);
  return summary?.s ?? null;
}
