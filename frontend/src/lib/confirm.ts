// The one confirmation dialog, driven by `ask` from anywhere in the page.
import { create } from 'zustand';
import type { ImpactItem, ObjectDiff } from './records';

export interface ConfirmRequest {
  title: string;
  message?: string;
  confirmLabel?: string;
  danger?: boolean;
  input?: { label?: string; type?: string; value?: string; placeholder?: string };
  checkbox?: string;
  diffs?: ObjectDiff[];
  impact?: (value: string) => Promise<ImpactItem[]>;
  typeToConfirm?: string;
}

export interface Answer {
  ok: boolean;
  value: string;
  checked: boolean;
}

export type PendingRequest = ConfirmRequest & { resolve: (a: Answer) => void };

export const useConfirmStore = create<{ request: PendingRequest | null }>(() => ({ request: null }));

/** Shows the dialog; a request still open is answered "not confirmed" so its caller never hangs. */
export function ask(req: ConfirmRequest): Promise<Answer> {
  return new Promise<Answer>((resolve) => {
    const prev = useConfirmStore.getState().request;
    useConfirmStore.setState({ request: { ...req, resolve } });
    prev?.resolve({ ok: false, value: prev.input?.value ?? '', checked: false });
  });
}

/** Clears the dialog, then answers its caller. */
export function answer(req: PendingRequest, a: Answer): void {
  if (useConfirmStore.getState().request === req) useConfirmStore.setState({ request: null });
  req.resolve(a);
}

export async function confirmDelete(title: string, message: string, confirmLabel = 'Delete', danger = true): Promise<boolean> {
  return (await ask({ title, message, confirmLabel, danger })).ok;
}
