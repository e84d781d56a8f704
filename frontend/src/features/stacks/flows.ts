// The stacks' actions that ask first or open a dialog: run, uninstall, duplicate, delete.
import { Stacks } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { useApp } from '../../lib/store';
import { toast } from '../../lib/toast';
import { productionName, readOnlyGuard } from '../lists/flows';
import { duplicateText } from './logic';
import { loadCatalog, useStacks } from './store';
import type { InstalledStack, Stack } from './types';

const openDialog = (d: Parameters<ReturnType<typeof useApp.getState>['openDialog']>[0]) => useApp.getState().openDialog(d);

export function runStack(cluster: string, stack: string, namespace?: string) {
  if (readOnlyGuard(cluster)) return;
  openDialog(namespace ? { kind: 'stack', cluster, stack, namespace } : { kind: 'stack', cluster, stack });
}

export function showJob(cluster: string, job: { id: string; stack: string; namespace: string }) {
  openDialog({ kind: 'stack', cluster, stack: job.stack, namespace: job.namespace, job: job.id });
}

export function uninstallMessage(inst: InstalledStack): string {
  const helm = inst.components.filter((c) => c.kind === 'helm').map((c) => c.name);
  return `Its ${inst.components.length} components go, last first${helm.length ? ` (Helm releases ${helm.join(', ')})` : ''}. Parts that another installed stack also has stay, and so do custom resource definitions.`;
}

/** Asks, then starts the uninstall and shows its job; true when a job started. */
export async function uninstallStack(cluster: string, inst: InstalledStack): Promise<boolean> {
  if (readOnlyGuard(cluster)) return false;
  const a = await ask({
    title: `Uninstall ${inst.name} from ${inst.namespace}?`,
    message: uninstallMessage(inst),
    checkbox: `Also delete namespace ${inst.namespace}, with everything in it and its volumes`,
    confirmLabel: 'Uninstall',
    danger: true,
    typeToConfirm: productionName(cluster),
  });
  if (!a.ok) return false;
  try {
    const id = String(await Stacks.uninstall(cluster, inst.namespace, inst.id, a.checked));
    showJob(cluster, { id, stack: inst.id, namespace: inst.namespace });
    return true;
  } catch (e) {
    toast.error('Could not uninstall', e);
    return false;
  }
}

export async function duplicateStack(id: string) {
  let text: string;
  try {
    text = await Stacks.source(id);
  } catch (e) {
    toast.error('Could not read the stack', e);
    return;
  }
  const taken = new Set((useStacks.getState().catalog?.stacks ?? []).map((s) => s.id));
  openDialog({ kind: 'stack-editor', text: duplicateText(String(text ?? ''), id, taken) });
}

export async function deleteStack(s: Stack) {
  const a = await ask({ title: `Delete the stack ${s.name}?`, message: 'Its definition goes; what it installed in clusters stays.', confirmLabel: 'Delete', danger: true });
  if (!a.ok) return;
  try {
    await Stacks.delete(s.id);
  } catch (e) {
    toast.error('Could not delete the stack', e);
    return;
  }
  toast.ok(`Deleted ${s.name}`);
  void loadCatalog(true);
}
