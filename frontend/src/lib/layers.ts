// Escape closes only the topmost layer (modal, popover or menu), whatever has the focus.
type Layer = { id: number; close: () => void };

const stack: Layer[] = [];
let next = 0;
let installed = false;

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || stack.length === 0) return;
  e.preventDefault();
  e.stopPropagation();
  stack[stack.length - 1].close();
}

/** Registers a layer; the returned function removes it. */
export function pushLayer(close: () => void): () => void {
  if (!installed && typeof window !== 'undefined') {
    window.addEventListener('keydown', onKey, true);
    installed = true;
  }
  const layer = { id: ++next, close };
  stack.push(layer);
  return () => {
    const i = stack.findIndex((l) => l.id === layer.id);
    if (i >= 0) stack.splice(i, 1);
  };
}

export function layerCount(): number {
  return stack.length;
}
