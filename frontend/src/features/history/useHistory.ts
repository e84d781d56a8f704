// Loads a timeline query through Alerts.Changes and reloads it 400 ms after
// "timeline:changed" for its cluster (a burst rides on one reload).
import { useEffect, useState } from 'react';
import { Alerts, errorText, listen } from '../../lib/api';
import type { Change, TimelineQuery } from './history';

export interface HistoryState {
  changes: Change[] | null;
  error: string;
}

export function useHistory(query: TimelineQuery | null): HistoryState {
  const [state, setState] = useState<HistoryState>({ changes: null, error: '' });
  const key = query ? JSON.stringify(query) : '';
  useEffect(() => {
    if (!key) return;
    const q = JSON.parse(key) as TimelineQuery;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const load = () => {
      Alerts.changes(q).then(
        (list: Change[] | null) => alive && setState({ changes: Array.isArray(list) ? list : [], error: '' }),
        (e: unknown) => alive && setState((s) => ({ ...s, error: errorText(e) })),
      );
    };
    load();
    const off = listen<string>('timeline:changed', (id) => {
      if (id !== q.cluster || timer) return;
      timer = setTimeout(() => {
        timer = null;
        load();
      }, 400);
    });
    return () => {
      alive = false;
      off();
      if (timer) clearTimeout(timer);
    };
  }, [key]);
  return state;
}
