// Plugin code is never trusted to behave: its errors are logged once each and give neutral results.
import { errorText } from '../../lib/api';
import type { ObjectItem, Stored } from './contributions';

const logged = new Map<string, Set<string>>();

export function logPluginError(plugin: string, e: unknown) {
  const msg = errorText(e);
  let seen = logged.get(plugin);
  if (!seen) logged.set(plugin, (seen = new Set()));
  if (seen.has(msg)) return;
  seen.add(msg);
  console.error(`[plugin ${plugin}]`, e);
}

export function forgetLogged() {
  logged.clear();
}

/** Calls plugin code; an error gives the fallback. */
export function guarded<T>(plugin: string, fallback: T, fn: () => T): T {
  try {
    return fn();
  } catch (e) {
    logPluginError(plugin, e);
    return fallback;
  }
}

export interface ObjectContext {
  cluster: string;
  gvr: { group: string; version: string; resource: string };
  kind: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  object: any;
}

export interface PageContext {
  cluster: string;
  namespace: string;
}

const kindsOk = (kinds: unknown, kind: string) => !Array.isArray(kinds) || kinds.includes(kind);

/** Whether a tab, section or action applies to an object. */
export function appliesTo(item: ObjectItem, ctx: ObjectContext): boolean {
  if (!kindsOk(item.kinds, ctx.kind)) return false;
  if (typeof item.when !== 'function') return true;
  return guarded(item.plugin, false, () => !!item.when!(ctx));
}

/** Columns show only in the lists of the kinds they name. */
export const columnApplies = (item: Stored, kind: string) => Array.isArray(item.kinds) && item.kinds.includes(kind);

export function commandApplies(item: Stored, ctx: PageContext): boolean {
  if (typeof item.when !== 'function') return true;
  return guarded(item.plugin, false, () => !!item.when(ctx));
}
