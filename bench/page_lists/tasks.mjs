// The page's longest main-thread tasks in Chromium, from a trace: wall time and the thread's own
// CPU time. On a loaded machine the wall figures include the time the thread waited for a core;
// the CPU figure does not, so it tells what the page's code costs.
export async function taskTracer(page) {
  const cdp = await page.context().newCDPSession(page);
  return async (fn) => {
    const events = [];
    const onData = ({ value }) => events.push(...value);
    cdp.on('Tracing.dataCollected', onData);
    await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['toplevel', 'devtools.timeline'] }, transferMode: 'ReportEvents' });
    const result = await fn();
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    await done;
    cdp.off('Tracing.dataCollected', onData);
    const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const tasks = events.filter((e) => e.ph === 'X' && /RunTask/.test(e.name) && main.has(`${e.pid}:${e.tid}`));
    const top = (key) => tasks.reduce((m, e) => Math.max(m, (e[key] ?? 0) / 1000), 0);
    const over = (ms) => tasks.filter((e) => (e.tdur ?? 0) / 1000 > ms).length;
    // What the longest tasks were busy with: their inner events of over 5 ms.
    const inner = events.filter((e) => e.ph === 'X' && !/RunTask/.test(e.name) && main.has(`${e.pid}:${e.tid}`) && e.dur > 5000);
    const worst = [...tasks].sort((a, b) => (b.tdur ?? 0) - (a.tdur ?? 0)).slice(0, 4).map((t) => {
      const parts = inner.filter((e) => e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur).map((e) => `${e.name}${e.args?.data?.functionName ? ' ' + e.args.data.functionName : ''}${e.args?.data?.type ? ' ' + e.args.data.type : ''} ${(e.dur / 1000).toFixed(0)}`);
      return `${((t.tdur ?? 0) / 1000).toFixed(0)} ms CPU ${t.name} ${JSON.stringify(t.args ?? {}).slice(0, 160)} [${parts.slice(0, 6).join(', ')}]`;
    });
    return { result, tasks: tasks.length, wall: top('dur'), cpu: top('tdur'), over50: over(50), over100: over(100), worst };
  };
}

export function taskLine(what, t) {
  return `${what}: ${t.tasks} tasks; longest ${t.wall.toFixed(0)} ms wall, ${t.cpu.toFixed(0)} ms CPU; ${t.over50} over 50 ms CPU, ${t.over100} over 100 ms CPU` +
    (process.env.TW_TASKS === 'detail' ? `\n    the longest: ${t.worst.join('\n    ')}` : '');
}
