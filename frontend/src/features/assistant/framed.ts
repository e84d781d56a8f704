// A store value for drawing: taken from the store at most once a frame, however often it changes.
import { useEffect, useState } from 'react';
import type { StoreApi, UseBoundStore } from 'zustand';

export function useFramed<S, T>(store: UseBoundStore<StoreApi<S>>, pick: (s: S) => T): T {
  const [value, setValue] = useState(() => pick(store.getState()));
  useEffect(() => {
    let frame = 0;
    let late: ReturnType<typeof setTimeout> | undefined;
    const take = () => {
      cancelAnimationFrame(frame);
      clearTimeout(late);
      frame = 0;
      late = undefined;
      setValue(() => pick(store.getState()));
    };
    take();
    const off = store.subscribe(() => {
      if (frame) return;
      frame = requestAnimationFrame(take);
      // A page that draws no frames (hidden) still catches up.
      late = setTimeout(take, 250);
    });
    return () => {
      off();
      cancelAnimationFrame(frame);
      clearTimeout(late);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store]);
  return value;
}
