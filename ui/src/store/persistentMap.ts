// An immutable map whose `set` and `delete` return a new map sharing the old one's entries.
//
// The store replaces `views` at every "game-changed" event, and a copy of a map of several
// thousand games at a hundred events a second is most of what an event costs. Here a change
// costs a copy of the few entries changed since the last compaction; once they pass
// COMPACT_AFTER, the next change folds them into a new base (one full copy, now and then).
//
// Reads behave exactly as a Map built by the same calls would: same `get`, `has`, `size`, and
// the same iteration order (a replaced key keeps its place, a new or re-added key goes last).
// The list that iteration walks is made once per map, on first use, and shared by every reader.

const COMPACT_AFTER = 64;

export class PersistentMap<K, V> implements ReadonlyMap<K, V> {
  private entryList: [K, V][] | null = null;
  private valueList: V[] | null = null;

  private constructor(
    /** Never changed once the map is made. */
    private readonly base: ReadonlyMap<K, V>,
    /** New values of keys of `base` that are still there. */
    private readonly changed: ReadonlyMap<K, V>,
    /** Keys of `base` that are gone (or were re-added and now sit in `added`). */
    private readonly removed: ReadonlySet<K>,
    /** Keys after the base's, in insertion order. */
    private readonly added: ReadonlyMap<K, V>,
  ) {}

  /** A map of these entries (a later duplicate key replaces the value, as in a Map). */
  static from<K, V>(entries?: Iterable<readonly [K, V]> | null): PersistentMap<K, V> {
    return new PersistentMap<K, V>(new Map(entries ?? []), new Map(), new Set(), new Map());
  }

  private static of<K, V>(
    base: ReadonlyMap<K, V>,
    changed: ReadonlyMap<K, V>,
    removed: ReadonlySet<K>,
    added: ReadonlyMap<K, V>,
  ): PersistentMap<K, V> {
    const m = new PersistentMap(base, changed, removed, added);
    return changed.size + removed.size + added.size > COMPACT_AFTER ? PersistentMap.from(m.entryArray()) : m;
  }

  private inBase(key: K): boolean {
    return this.base.has(key) && !this.removed.has(key);
  }

  get size(): number {
    return this.base.size - this.removed.size + this.added.size;
  }

  get(key: K): V | undefined {
    if (this.added.has(key)) return this.added.get(key);
    if (!this.inBase(key)) return undefined;
    return this.changed.has(key) ? this.changed.get(key) : this.base.get(key);
  }

  has(key: K): boolean {
    return this.added.has(key) || this.inBase(key);
  }

  /** A map with `key` set to `value`. */
  set(key: K, value: V): PersistentMap<K, V> {
    if (this.inBase(key)) {
      return PersistentMap.of(this.base, new Map(this.changed).set(key, value), this.removed, this.added);
    }
    return PersistentMap.of(this.base, this.changed, this.removed, new Map(this.added).set(key, value));
  }

  /** A map without `key` (this one when the key is missing). */
  delete(key: K): PersistentMap<K, V> {
    if (this.inBase(key)) {
      const changed = new Map(this.changed);
      changed.delete(key);
      return PersistentMap.of(this.base, changed, new Set(this.removed).add(key), this.added);
    }
    if (!this.added.has(key)) return this;
    const added = new Map(this.added);
    added.delete(key);
    return PersistentMap.of(this.base, this.changed, this.removed, added);
  }

  private entryArray(): [K, V][] {
    if (this.entryList) return this.entryList;
    const list: [K, V][] = [];
    const { changed, removed } = this;
    const plain = changed.size === 0 && removed.size === 0;
    for (const [k, v] of this.base) {
      if (plain) list.push([k, v]);
      else if (!removed.has(k)) list.push([k, changed.has(k) ? changed.get(k)! : v]);
    }
    for (const [k, v] of this.added) list.push([k, v]);
    this.entryList = list;
    return list;
  }

  forEach(fn: (value: V, key: K, map: ReadonlyMap<K, V>) => void, thisArg?: unknown): void {
    for (const [k, v] of this.entryArray()) fn.call(thisArg, v, k, this);
  }

  entries(): MapIterator<[K, V]> {
    // Fresh pairs, as a Map gives: a reader may keep or change them.
    return this.entryArray()
      .map(([k, v]): [K, V] => [k, v])
      .values() as unknown as MapIterator<[K, V]>;
  }

  keys(): MapIterator<K> {
    return this.entryArray()
      .map((e) => e[0])
      .values() as unknown as MapIterator<K>;
  }

  values(): MapIterator<V> {
    // Several readers scan every view at each event: the list is made once per map.
    this.valueList ??= this.entryArray().map((e) => e[1]);
    return this.valueList.values() as unknown as MapIterator<V>;
  }

  [Symbol.iterator](): MapIterator<[K, V]> {
    return this.entries();
  }

  get [Symbol.toStringTag](): string {
    return "PersistentMap";
  }
}
