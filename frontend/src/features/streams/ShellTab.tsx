// The Shell tab: a terminal on a pod's container through Exec.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'react';
import { Kube, channel, errorText } from '../../lib/api';
import type { KObj } from '../../lib/k8s/types';
import type { DetailEntry } from '../../lib/store';
import { Button } from '../../ui/Button';
import { podContainers } from './logs';
import { orderedInput, outputBytes, sendSizeUntilTaken, sessionId, shellChoices, shellCommand } from './shell';

export interface ShellTabProps {
  cluster: string;
  entry: DetailEntry;
  object: KObj | null | undefined;
}

const cssVar = (name: string, fallback: string) =>
  getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;

// Text from elsewhere goes to the terminal without control sequences of its own.
const plain = (t: string) => t.replace(/[\x00-\x09\x0b-\x1f\x7f]/g, '').replace(/\n/g, '\r\n');

export function ShellTab({ cluster, entry, object }: ShellTabProps) {
  const { regular } = podContainers(object);
  const [chosen, setContainer] = useState('');
  const container = chosen || regular[0] || '';
  const [shell, setShell] = useState('auto');
  const [round, setRound] = useState(0);
  const [ended, setEnded] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const ns = entry.namespace;
  const pod = entry.name;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setEnded(false);
    const term = new Terminal({
      fontFamily: cssVar('--mono', 'Menlo, monospace'),
      fontSize: 12.5,
      cursorBlink: true,
      theme: {
        background: cssVar('--term-bg', '#111318'),
        foreground: cssVar('--term-fg', '#e5e7eb'),
        cursor: cssVar('--accent', '#2563eb'),
        selectionBackground: cssVar('--selection', 'rgba(37, 99, 235, 0.3)'),
      },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // a box without a size yet
      }
    };
    refit();
    term.focus();
    const session = sessionId();
    let live = true;
    term.write(`\x1b[2mConnecting to ${plain(pod)}/${plain(container)}…\x1b[0m\r\n`);

    const out = channel<string>((b64) => {
      if (live) term.write(outputBytes(String(b64)));
    });
    const finish = (text: string) => {
      if (!live) return;
      term.write(text);
      setEnded(true);
    };
    Kube.exec(cluster, ns, pod, container, shellCommand(shell), session, out).then(
      () => finish('\r\n\x1b[2m[session ended]\x1b[0m'),
      (e) => finish(`\r\n\x1b[31m${plain(errorText(e))}\x1b[0m`),
    );

    const size = () => Kube.execResize(session, term.cols, term.rows);
    let sized = false;
    const stopStartup = sendSizeUntilTaken(size, () => {
      sized = true;
    });
    const onResize = term.onResize(() => {
      if (sized) size().catch(() => {});
    });
    const input = orderedInput((text) => Kube.execInput(session, text));
    const onData = term.onData(input);
    const ro = new ResizeObserver(() => refit());
    ro.observe(el);

    return () => {
      live = false;
      stopStartup();
      ro.disconnect();
      onResize.dispose();
      onData.dispose();
      out.close();
      term.dispose();
    };
  }, [cluster, ns, pod, container, shell, round]);

  return (
    <div className="shell">
      <div className="logs-toolbar">
        {regular.length > 1 && (
          <select className="input" value={container} title="Container" onChange={(e) => setContainer(e.target.value)}>
            {regular.map((c) => <option key={c} value={c}>{c}</option>)}
          </select>
        )}
        <select className="input" value={shell} title="Shell" onChange={(e) => setShell(e.target.value)}>
          {shellChoices.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
        </select>
        <span className="grow" />
        {ended && <Button size="sm" onClick={() => setRound(round + 1)}>Reconnect</Button>}
      </div>
      <div ref={box} className="terminal" />
    </div>
  );
}
