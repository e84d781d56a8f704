// One log stream at a time into a bounded buffer, shown at most every 50 ms.
import { useEffect, useRef, useState } from 'react';
import { Kube, channel, errorText, type Stream } from '../../lib/api';
import { LineBuffer, REFRESH_MS, type Lines, type LogLine, type LogStatus, type WorkloadSource } from './logs';

export interface StreamOptions {
  container: string;
  tail: number;
  follow: boolean;
  previous: boolean;
  timestamps: boolean;
}

export type LogTarget = { kind: 'pod'; namespace: string; name: string } | { kind: 'workload'; source: WorkloadSource };

export function streamKey(t: LogTarget): string {
  return t.kind === 'pod' ? `${t.namespace}/${t.name}` : `${t.source.namespace}/${JSON.stringify(t.source.selector)}`;
}

export interface LogStream {
  // The buffer itself while live (it changes in place: `version` tells when), a copy while paused.
  shown: Lines;
  // The copy while paused; null while live.
  held: LogLine[] | null;
  // The buffer while live, for views that keep in step with it; null while paused.
  buffer: LineBuffer | null;
  pods: string[];
  version: number;
  dropped: number;
  status: LogStatus;
  error: string;
  clear(): void;
}

export function useLogStream(cluster: string, target: LogTarget, o: StreamOptions, paused: boolean): LogStream {
  // Made once: a buffer holds its rings from the start, so one per render would be costly garbage.
  const [buffer] = useState(() => new LineBuffer());
  const pausedRef = useRef(paused);
  const [version, setVersion] = useState(0);
  const [held, setHeld] = useState<{ lines: LogLine[]; pods: string[] } | null>(null);
  const [dropped, setDropped] = useState(0);
  const [status, setStatus] = useState<LogStatus>('loading');
  const [error, setError] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const key = streamKey(target);
  const targetRef = useRef(target);
  targetRef.current = target;

  // No copy of the buffer per refresh: the view reads it in place and re-renders on a new version.
  const refresh = () => {
    timer.current = null;
    if (pausedRef.current) return;
    setVersion((v) => v + 1);
    setDropped(buffer.dropped);
  };

  useEffect(() => {
    pausedRef.current = paused;
    if (paused) setHeld({ lines: buffer.slice(), pods: buffer.pods() });
    else {
      setHeld(null);
      refresh();
    }
  }, [paused]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    buffer.clear();
    setHeld(pausedRef.current ? { lines: [], pods: [] } : null);
    setVersion((v) => v + 1);
    setDropped(0);
    setStatus('loading');
    setError('');
    let live = true;
    const landed = () => {
      setStatus('streaming');
      if (timer.current === null) timer.current = setTimeout(refresh, REFRESH_MS);
    };
    const arrive = (batch: LogLine[]) => {
      if (!live) return;
      buffer.push(batch);
      landed();
    };
    // Where the bridge can, a batch comes as its text: its lines go to the buffer unparsed.
    const arriveText = (texts: boolean) => (text: string, from: number, to: number) => {
      if (!live) return true;
      if (!buffer.pushText(text, from, to, texts)) return false;
      landed();
      return true;
    };
    const t = targetRef.current;
    const opts = { container: o.container, tailLines: o.tail, follow: o.follow, previous: o.previous, timestamps: o.timestamps };
    let s: Stream<unknown> | null = null;
    let done: Promise<unknown>;
    try {
      if (t.kind === 'pod') {
        const c = channel<string[]>((texts) => arrive((texts ?? []).map((text) => ({ text: String(text) }))), arriveText(true));
        s = c;
        done = Kube.logs(cluster, t.namespace, t.name, opts, c);
      } else {
        const c = channel<LogLine[]>((lines) => arrive(lines ?? []), arriveText(false));
        s = c;
        done = Kube.workloadLogs(cluster, t.source.namespace, t.source.selector, o.container, { ...opts, timestamps: true }, c);
      }
    } catch (e) {
      done = Promise.reject(e);
    }
    done.then(
      () => {
        if (!live) return;
        if (timer.current !== null) clearTimeout(timer.current);
        refresh();
        setStatus('ended');
      },
      (e) => {
        if (!live) return;
        setStatus('error');
        setError(errorText(e));
      },
    );
    const stream = s;
    return () => {
      live = false;
      stream?.close();
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [cluster, key, o.container, o.tail, o.follow, o.previous, o.timestamps]); // eslint-disable-line react-hooks/exhaustive-deps

  const live = held === null;
  return {
    shown: live ? buffer : held.lines,
    held: live ? null : held.lines,
    buffer: live ? buffer : null,
    pods: live ? buffer.pods() : held.pods,
    version,
    dropped,
    status,
    error,
    clear() {
      buffer.clear();
      if (pausedRef.current) setHeld({ lines: [], pods: [] });
      setVersion((v) => v + 1);
      setDropped(0);
    },
  };
}
