// The runbooks that match the panel's object; a failed call counts as none.
import { useEffect, useState } from 'react';
import { Runbooks } from '../../lib/api';

export interface RunbookInfo {
  id: string;
  title?: string;
  [field: string]: unknown;
}

export function useRunbooks(cluster: string, namespace: string, kind: string, name: string): RunbookInfo[] {
  const [list, setList] = useState<RunbookInfo[]>([]);
  useEffect(() => {
    let live = true;
    setList([]);
    Promise.resolve()
      .then(() => Runbooks.for(cluster, namespace, kind, name))
      .then(
        (r: unknown) => live && setList(Array.isArray(r) ? (r as RunbookInfo[]) : []),
        () => live && setList([]),
      );
    return () => {
      live = false;
    };
  }, [cluster, namespace, kind, name]);
  return list;
}
