// What the page works out once per object of a list (sort keys, name keys, filter texts, the
// Overview's figures), kept on the object itself under a hidden key.
//
// Not in WeakMaps: the window's engine walks every entry of every live WeakMap in the pause of
// each collection, the young ones included. At 30,000 objects a map, a few such maps made every
// young collection's pause tens of milliseconds long while the list took its events.
//
// The key is a symbol and not enumerable: JSON, Object.keys, for…in and spreads never see it, so
// a copy of an object made to change it never carries a value worked out for the original.
// Objects that take no new property (frozen ones) keep theirs in a WeakMap, as before.

export interface Memo<T> {
  get(o: object): T | undefined;
  has(o: object): boolean;
  set(o: object, v: T): void;
}

export function memo<T>(name: string): Memo<T> {
  const key = Symbol(name);
  let sealed: WeakMap<object, T> | null = null;
  return {
    get(o) {
      const v = (o as Record<symbol, T | undefined>)[key];
      return v !== undefined || sealed === null ? v : sealed.get(o);
    },
    has(o) {
      return Object.prototype.hasOwnProperty.call(o, key) || (sealed !== null && sealed.has(o));
    },
    set(o, v) {
      if (Object.prototype.hasOwnProperty.call(o, key)) (o as Record<symbol, T>)[key] = v;
      else if (Object.isExtensible(o)) Object.defineProperty(o, key, { value: v, writable: true, configurable: true });
      else (sealed ??= new WeakMap()).set(o, v);
    },
  };
}

/**
 * A value per object that holds only for one owner (the column or the columns it was worked out
 * for): another owner's look-up finds nothing and its value takes the place. So an object
 * carries one such value per memo, however many owners come and go.
 */
export interface OwnedMemo<T> {
  get(o: object, owner: object): T | undefined;
  set(o: object, owner: object, v: T): void;
}

export function ownedMemo<T>(name: string): OwnedMemo<T> {
  const values = memo<T>(name);
  const owners = memo<object>(`${name} owner`);
  return {
    get: (o, owner) => (owners.get(o) === owner ? values.get(o) : undefined),
    set(o, owner, v) {
      owners.set(o, owner);
      values.set(o, v);
    },
  };
}
