// Escape closes only the topmost layer (modal, popover or menu), whatever has the focus.
// A layer pushed with `above` (the approval window) stays topmost while it lives: layers
// opened after it still stand beneath it.
type Layer = { id: number; close: () => void; above: boolean };

const stack: Layer[] = [];
let next = 0;
let installed = false;

function topmost(): Layer | undefined {
  for (let i = stack.length - 1; i >= 0; i--) if (stack[i].above) return stack[i];
  return stack[stack.length - 1];
}

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || stack.length === 0) return;
  e.preventDefault();
  e.stopPropagation();
  topmost()!.close();
}

/** Registers a layer; the returned function removes it. */
export function pushLayer(close: () => void, above = false): () => void {
  if (!installed && typeof window !== 'undefined') {
    window.addEventListener('keydown', onKey, true);
    installed = true;
  }
  const layer = { id: ++next, close, above };
  stack.push(layer);
  return () => {
    const i = stack.findIndex((l) => l.id === layer.id);
    if (i >= 0) stack.splice(i, 1);
  };
}

export function layerCount(): number {
  return stack.length;
}
