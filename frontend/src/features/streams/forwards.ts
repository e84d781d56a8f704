// The running port forwards as the page knows them, and starting one through the prompt.
import { create } from 'zustand';
import { Kube } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { toast, withToast } from '../../lib/toast';

export interface PortForward {
  id: string;
  cluster: string;
  namespace: string;
  pod: string;
  remotePort: number;
  localPort: number;
  error?: string;
}

interface ForwardStore {
  list: PortForward[];
  refresh(): Promise<void>;
  stop(id: string): Promise<void>;
}

export const useForwards = create<ForwardStore>((set, get) => ({
  list: [],
  async refresh() {
    try {
      const r = (await Kube.portForwards()) as PortForward[] | null;
      set({ list: Array.isArray(r) ? r : [] });
    } catch {
      // listing failures leave the last list
    }
  },
  async stop(id) {
    try {
      await Kube.stopPortForward(id);
    } catch {
      // the list below tells what is still running
    }
    await get().refresh();
  },
}));

/** The local port asked for: the field as a number, 0 (any free port) when empty or not one. */
export function localPortOf(value: string): number {
  const t = value.trim();
  if (!/^\d+$/.test(t)) return 0;
  const n = Number(t);
  return n <= 65535 ? n : 0;
}

/** The forward's address in the system browser: where the forward listens. */
export const forwardURL = (f: Pick<PortForward, 'localPort'>) => `http://127.0.0.1:${f.localPort}`;

/** Asks for the local port, then starts forwarding one port of a pod. */
export async function promptPortForward(cluster: string, namespace: string, pod: string, port: number): Promise<PortForward | undefined> {
  const a = await ask({
    title: `Forward port ${port} of ${pod}`,
    input: { label: 'Local port (empty for any free port)', type: 'number', placeholder: 'auto', value: port >= 1024 ? String(port) : '' },
    confirmLabel: 'Start',
  });
  if (!a.ok) return undefined;
  const f = await withToast('Could not forward the port', () =>
    Kube.startPortForward(cluster, namespace, pod, port, localPortOf(a.value)) as Promise<PortForward>);
  if (!f) return undefined;
  void useForwards.getState().refresh();
  toast.ok(`Forwarding localhost:${f.localPort} → ${pod}:${port}`);
  return f;
}
