import { clusterColor, initials, shortName } from '../lib/clusters';
import type { Cluster } from '../lib/records';

/** A square tile in the cluster's colour with the initials of its short name. */
export function Avatar({ cluster, size = 36 }: { cluster: Pick<Cluster, 'id' | 'name' | 'color'>; size?: number }) {
  const color = clusterColor(cluster);
  return (
    <span
      className="avatar"
      aria-hidden
      style={{
        width: size,
        height: size,
        fontSize: size * 0.36,
        color,
        background: `color-mix(in srgb, ${color} 22%, var(--panel))`,
        borderColor: `color-mix(in srgb, ${color} 45%, transparent)`,
      }}
    >
      {initials(shortName(cluster.name))}
    </span>
  );
}
