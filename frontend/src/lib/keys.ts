// The page's key bindings as a pure rule: which action a key press asks for.

export type KeyAction =
  | { kind: 'assistant' }
  | { kind: 'search' }
  | { kind: 'palette' }
  | { kind: 'cluster'; index: number }
  | { kind: 'home' }
  | { kind: 'filter' };

export interface KeyLike {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function keyAction(e: KeyLike): KeyAction | null {
  if (!(e.metaKey || e.ctrlKey) || e.altKey) return null;
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.shiftKey) return k === 'f' ? { kind: 'search' } : null;
  if (k === 'j') return { kind: 'assistant' };
  if (k === 'k') return { kind: 'palette' };
  if (k === 'f') return { kind: 'filter' };
  if (k === '0') return { kind: 'home' };
  if (k >= '1' && k <= '9' && k.length === 1) return { kind: 'cluster', index: Number(k) - 1 };
  return null;
}
