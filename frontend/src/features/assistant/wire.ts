// Where the rest of the page reaches the assistant: the shell's toggle (title bar, Mod+J,
// palette) and the runbooks' "ask" links.
import { setAssistantToggle } from '../../lib/neighbours';
import { runbookHooks } from '../runbooks/runbooks';
import { useAssistant } from './store';

export function wireAssistant() {
  setAssistantToggle((want) => useAssistant.getState().toggle(want));
  runbookHooks.ask = (q) => {
    const a = useAssistant.getState();
    a.toggle(true);
    if (q.trim()) void a.send(q);
  };
}
