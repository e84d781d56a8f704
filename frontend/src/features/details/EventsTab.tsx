// The events about the panel's object, newest first.
import { eventLastSeen } from '../../lib/k8s/catalog';
import { formatAge } from '../../lib/k8s/format';
import { useList, useNow } from '../../lib/k8s/lists';
import type { GVR, KObj } from '../../lib/k8s/types';
import { Badge, EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { eventsOf } from './overview/selectors';

const eventsGVR: GVR = { group: '', version: 'v1', resource: 'events' };

export function EventsTab({ cluster, kind, object }: { cluster: string; kind: string; object: KObj }) {
  const now = useNow(5_000);
  const list = useList(cluster, eventsGVR, String(object?.metadata?.namespace ?? ''));
  if (list.loading && !list.items.length) return <div className="tab-pad"><Spinner /></div>;
  const events = eventsOf(object, kind, list.items);
  if (!events.length) {
    if (list.error) return <ErrorBox message={list.error} />;
    return <EmptyState title="No events">Events are kept for about an hour.</EmptyState>;
  }
  return (
    <div className="events-tab">
      {events.map((e) => {
        const warn = e?.type === 'Warning';
        const count = Number(e?.count ?? e?.series?.count) || 0;
        const source = e?.source?.component || e?.reportingComponent || '';
        return (
          <div key={e?.metadata?.uid ?? e?.metadata?.name} className={warn ? 'event-block warning' : 'event-block'}>
            <div className="event-head">
              <Badge tone={warn ? 'warn' : 'muted'}>{String(e?.reason ?? '')}</Badge>
              <span className="small faint">
                {formatAge(eventLastSeen(e), now)} ago{count > 1 ? ` · ×${count}` : ''}{source ? ` · ${source}` : ''}
              </span>
            </div>
            <div className="event-message selectable">{String(e?.message ?? e?.note ?? '')}</div>
          </div>
        );
      })}
    </div>
  );
}
