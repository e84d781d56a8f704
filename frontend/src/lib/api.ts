// What the page uses of the bridge, in one place (the bridge module stays the transport's).
export {
  Agents, Alerts, AppInfo, Assistant, Clusters, Events, Helm, Kube, Plugins, Runbooks, Stacks,
  channel, errorText, JSONText, runtime,
} from './bridge';
export type { EventName, Stream } from './bridge';
import { Events, type EventName } from './bridge';

/** Subscribes when the page runs inside the app; outside it there is nothing to hear. */
export function listen<T = unknown>(name: EventName, handler: (data: T) => void): () => void {
  try {
    return Events[name].on(handler as (d: unknown) => void);
  } catch {
    return () => {};
  }
}
