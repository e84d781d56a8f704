// What the page works out once per object of a list (sort keys, name keys, filter texts, the
// Overview's figures), kept on the object itself under hidden keys.
//
// Not in WeakMaps: the window's engine walks every entry of every live WeakMap in the pause of
// each collection, the young ones included. At 30,000 objects a map, a few such maps made every
// young collection's pause tens of milliseconds long while the list took its events.
//
// The keys are symbols and not enumerable: JSON, Object.keys, for…in and spreads never see them,
// so a copy of an object made to change it never carries a value worked out for the original.
// Defining such a property is slow in the engine, so each memo defines one per object at most
// and owned values share one record per object. Objects that take no new property (frozen
// ones) keep their values in WeakMaps.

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

// The values that hold for an owner, as plain fields of one record per object.
const records = memo<Record<string, unknown>>('owned values');

function recordFor(o: object): Record<string, unknown> {
  let r = records.get(o);
  if (r === undefined) records.set(o, (r = {}));
  return r;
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
  const ownerName = `${name} owner`;
  return {
    get(o, owner) {
      const r = records.get(o);
      return r !== undefined && r[ownerName] === owner ? (r[name] as T) : undefined;
    },
    set(o, owner, v) {
      const r = recordFor(o);
      r[ownerName] = owner;
      r[name] = v;
    },
  };
}
