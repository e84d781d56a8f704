// The port-forward prompt, as the details panel's ports call it.
export { promptPortForward as PortForwardPrompt, promptPortForward } from './forwards';
