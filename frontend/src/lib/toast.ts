// Short notices in the corner: what was done or what failed.
import { create } from 'zustand';
import { errorText } from './api';

export type ToastTone = 'ok' | 'info' | 'bad';

export interface Toast {
  id: number;
  tone: ToastTone;
  title: string;
  detail?: string;
}

interface ToastState {
  toasts: Toast[];
  push: (t: Omit<Toast, 'id'>) => number;
  dismiss: (id: number) => void;
}

let counter = 0;

export const BAD_MS = 9_000;
export const OTHER_MS = 4_000;

export const useToastStore = create<ToastState>((set, get) => ({
  toasts: [],
  push: (t) => {
    const id = ++counter;
    set({ toasts: [...get().toasts, { ...t, id }] });
    setTimeout(() => get().dismiss(id), t.tone === 'bad' ? BAD_MS : OTHER_MS);
    return id;
  },
  dismiss: (id) => {
    const rest = get().toasts.filter((t) => t.id !== id);
    if (rest.length !== get().toasts.length) set({ toasts: rest });
  },
}));

const push = (tone: ToastTone, title: string, detail?: string) => {
  const t: Omit<Toast, 'id'> = { tone, title };
  if (detail !== undefined) t.detail = detail;
  return useToastStore.getState().push(t);
};

export const toast = {
  ok: (title: string, detail?: string) => push('ok', title, detail),
  info: (title: string, detail?: string) => push('info', title, detail),
  error: (title: string, err?: unknown) => push('bad', title, err === undefined ? undefined : errorText(err)),
};

/** Runs an action; a failure becomes an error toast and yields undefined instead of throwing. */
export async function withToast<T>(failTitle: string, action: () => Promise<T> | T, successTitle?: string): Promise<T | undefined> {
  try {
    const r = await action();
    if (successTitle) toast.ok(successTitle);
    return r;
  } catch (e) {
    toast.error(failTitle, e);
    return undefined;
  }
}
