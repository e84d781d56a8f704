// The page benchmarks' view of process memory: every process with its parent and
// resident set, read from /proc, and the descendants of one of them (the window's or
// the browser's page processes).
import { readFileSync, readdirSync } from 'node:fs';

export function procs() {
  const out = [];
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const cmd = readFileSync(`/proc/${p}/cmdline`, 'utf8').replace(/\0/g, ' ');
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))?.[1] ?? 0) * 1024;
      out.push({ pid: Number(p), ppid, cmd, rss });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export function descendants(root, all = procs()) {
  const set = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of all) if (!set.has(p.pid) && set.has(p.ppid)) set.add(p.pid), (grew = true);
  }
  return all.filter((p) => set.has(p.pid) && p.pid !== root);
}

// The window's page process under a driver: the largest WebKitWebProcess (the network process is
// small), or undefined while there is none.
export function webProcess(root) {
  return descendants(root).filter((p) => /WebKitWebProcess/.test(p.cmd)).reduce((m, p) => (!m || p.rss > m.rss ? p : m), undefined);
}

export const mb = (b) => `${(b / 1e6).toFixed(0)} MB`;
